// The real program where a careless port would lose data: files too long for
// a DOS length, a file-size limit, a descriptor limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

class DataSafetyTest : public KormixTest {};

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Sparse files whose length is a multiple of 4 GiB, or near one, are never
// taken for empty files: DOS sees FFFFFFFFh, not a wrapped length.
TEST_F(DataSafetyTest, FilesOfFourGibibytesOrMoreAreNeverEmpty) {
  const struct {
    const char* name;
    uint64_t size;
  } files[] = {{"BIG4G.DAT", 4 * kGiB}, {"BIG8G.DAT", 8 * kGiB}, {"BELOW4G.DAT", 4 * kGiB - 1},
               {"ABOVE4G.DAT", 4 * kGiB + 1}, {"EMPTY.DAT", 0}};
  std::string list;
  for (const auto& f : files) {
    list += std::string(f.name) + "\r\n";
    dir().write(f.name, "");
    std::filesystem::resize_file(dir() / f.name, f.size);
  }
  put({{"Files.lst", list}});

  RunResult result = run();

  EXPECT_EQ(escaped(result.output), "");
  EXPECT_EQ(bytes_of("filekill.lst"), "EMPTY.DAT\\r\\n");
  for (const auto& f : files) {
    if (f.size == 0) continue;
    ASSERT_TRUE(dir().exists(f.name)) << f.name;
    EXPECT_EQ(std::filesystem::file_size(dir() / f.name), f.size) << f.name;
  }
}

// A recorded deletion removes a recorded name whatever its size.
TEST_F(DataSafetyTest, ARecordedDeletionRemovesAFileOfFourGibibytes) {
  dir().write("BIG4G.DAT", "");
  std::filesystem::resize_file(dir() / "BIG4G.DAT", 4 * kGiB);
  put({{"filekill.lst", "BIG4G.DAT\r\n"}});

  RunResult result = run({"/D"});

  EXPECT_EQ(escaped(result.output), "");
  EXPECT_FALSE(dir().exists("BIG4G.DAT"));
  EXPECT_FALSE(dir().exists("filekill.lst"));
}

// A file-size limit is a full disk: the run reports "Disk full" with the
// record cut back to its last whole line, never killed by SIGXFSZ in the
// middle of it.
TEST_F(DataSafetyTest, AFileSizeLimitIsAFullDiskAndTheRecordKeepsWholeLines) {
  std::string list;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    list += std::string(name) + "\r\n";
    dir().write(name, "");
  }
  const std::string lines = list;
  put({{"Files.lst", list}});
  RunOptions options;
  options.file_size_limit = 1024;

  RunResult result = run({}, options);  // exit status 0, no signal

  expect_report(result, "Disk full");
  auto record = dir().read("filekill.lst");
  ASSERT_TRUE(record.has_value());
  // The limit lets 1,024 bytes through; the 93 whole lines among them stay,
  // the front of the 94th does not.
  EXPECT_EQ(escaped(*record), escaped(lines.substr(0, 93 * 11)));
  // Every name whose line reached the disk was deleted; none past the
  // buffer whose write failed was.
  for (std::size_t at = 0, i = 0; at < lines.size(); at += 11, ++i) {
    const std::string name = lines.substr(at, 9);
    if (at + 11 <= 1024) {
      EXPECT_FALSE(dir().exists(name)) << name;
    }
    if (at >= 1024 + 512) {
      EXPECT_TRUE(dir().exists(name)) << name;
    }
  }
}

// A list that another process holds (a sweep writing it) is never deleted,
// also when a descriptor limit leaves no room for the check that asks: the
// file then counts as held.
TEST_F(DataSafetyTest, ADescriptorLimitNeverLetsAHeldListGo) {
  int reported = 0;
  for (unsigned long limit = 4; limit <= 16; ++limit) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    fresh_dir();
    put({{"filekill.lst", "SUB\\FILEKILL.LST\r\n"}, {"sub/filekill.lst", "THEIR.TXT\r\n"}});
    // The other sweep: its open list carries a write lock, as kormix's own do.
    int held = ::open((dir() / "sub/filekill.lst").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
    RunOptions options;
    options.arguments = {"/D"};
    options.descriptor_limit = limit;

    RunResult result = run_kormix(dir().path(), options);

    ::close(held);
    EXPECT_EQ(bytes_of("sub/filekill.lst"), "THEIR.TXT\\r\\n");
    if (result.exit_code == 0 && parse_report(result.output)) ++reported;
  }
  EXPECT_GT(reported, 0) << "no limit let the program start";
}

}  // namespace
}  // namespace kormix::e2e
