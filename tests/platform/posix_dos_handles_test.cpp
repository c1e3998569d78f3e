// Transfers on handles: read, write, seek, the length cut, device words,
// devices, and the host failures that become DOS errors or critical errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/posix_dos.h"
#include "tests/platform/child_process.h"
#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

using testing::run_in_child;
using testing::TempTree;

// The vector is a temporary where the tests call data() on it, so the pointer holds only until the
// end of that statement.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Handles, ReadWriteSeekAndLengthCut) {
  TempTree tree;
  // Each digit equals its own offset, which makes positions easy to read off the results.
  tree.file("data.txt", "0123456789");
  auto dos = tree.make();
  // Open mode 2 is read and write, 0 read only and 1 write only.
  auto h = dos->open("C:\\DATA.TXT", 2);
  ASSERT_TRUE(h.ok());
  uint8_t buffer[32] = {};
  auto r = dos->read(h.value, buffer, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), r.value), "0123");
  struct SeekCase {
    int32_t offset;
    SeekMethod method;
    uint32_t position;
  };
  // The cases share one handle and must run in this order, since each begins where the one before
  // stopped. The read above leaves position 4; the end is 10; then 2 from the start, 2 + 3 = 5, 10
  // - 1 = 9 and 9 - 2 = 7.
  const SeekCase seeks[] = {
      {0, SeekMethod::FromCurrent, 4}, {0, SeekMethod::FromEnd, 10}, {2, SeekMethod::FromStart, 2},
      {3, SeekMethod::FromCurrent, 5}, {-1, SeekMethod::FromEnd, 9}, {-2, SeekMethod::FromCurrent, 7},
  };
  for (const SeekCase& s : seeks) {
    SCOPED_TRACE(std::to_string(s.offset) + " method " + std::to_string(static_cast<int>(s.method)));
    auto p = dos->seek(h.value, s.offset, s.method);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value, s.position);
  }
  // Starts at position 7, left by the last seek, and replaces the digits 7 and 8 without changing
  // the length.
  auto w = dos->write(h.value, bytes("AB").data(), 2);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value, 2);
  EXPECT_EQ(tree.read("data.txt"), "0123456AB9");
  // Count 0 sets the length to the position, shorter or longer.
  ASSERT_TRUE(dos->seek(h.value, 3, SeekMethod::FromStart).ok());
  EXPECT_EQ(dos->write(h.value, nullptr, 0).value, 0);
  EXPECT_EQ(tree.read("data.txt"), "012");
  ASSERT_TRUE(dos->seek(h.value, 5, SeekMethod::FromStart).ok());
  EXPECT_TRUE(dos->write(h.value, nullptr, 0).ok());
  // Growing from 3 to 5 bytes fills the gap with zeros. The length 5 is given because a plain
  // literal would end at the first zero.
  EXPECT_EQ(tree.read("data.txt"), std::string("012\0\0", 5));
  EXPECT_EQ(dos->seek(h.value, 0, SeekMethod::FromEnd).value, 5u);
  // Reading at the end gives 0 bytes, not an error.
  EXPECT_EQ(dos->read(h.value, buffer, sizeof buffer).value, 0);
  EXPECT_EQ(dos->read(h.value, buffer, 0).value, 0);
  EXPECT_TRUE(dos->close(h.value).ok());
  // A closed handle is invalid (06h) for each later call, including a second close.
  EXPECT_EQ(dos->close(h.value).error, 0x06);
  EXPECT_EQ(dos->extended_error(), 0x06);
  EXPECT_EQ(dos->read(h.value, buffer, 1).error, 0x06);
  EXPECT_EQ(dos->seek(999, 0, SeekMethod::FromStart).error, 0x06);
}

TEST(Handles, AccessOfTheHandleIsEnforced) {
  TempTree tree;
  tree.file("data.txt", "abc");
  auto dos = tree.make();
  auto reader = dos->open("C:\\DATA.TXT", 0);
  auto writer = dos->open("C:\\DATA.TXT", 1);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(writer.ok());
  uint8_t buffer[4];
  EXPECT_EQ(dos->write(reader.value, bytes("x").data(), 1).error, 0x05);
  // A count of 0 changes the length of the file, so it needs write access just as a transfer does.
  EXPECT_EQ(dos->write(reader.value, nullptr, 0).error, 0x05);
  EXPECT_EQ(dos->read(writer.value, buffer, 1).error, 0x05);
  EXPECT_EQ(tree.read("data.txt"), "abc");
  // Each handle has its own position, as DOS handles of separate opens do.
  EXPECT_EQ(dos->write(writer.value, bytes("XY").data(), 2).value, 2);
  EXPECT_EQ(dos->read(reader.value, buffer, 3).value, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "XYc");
}

TEST(Handles, HandlesAreNumberedFromFive) {
  TempTree tree;
  tree.file("a.txt");
  auto dos = tree.make();
  auto first = dos->open("C:\\A.TXT", 0);
  auto second = dos->open("C:\\A.TXT", 0);
  EXPECT_EQ(first.value, 5);
  EXPECT_EQ(second.value, 6);
  ASSERT_TRUE(dos->close(first.value).ok());
  EXPECT_EQ(dos->open("C:\\NUL", 0).value, 5);  // the lowest free one again
  // Numbers 2 to 4 lie below the first one given out and answer as handles that are not open.
  for (Handle h : {Handle{2}, Handle{3}, Handle{4}}) EXPECT_EQ(dos->device_information(h).error, 0x06);
}

TEST(Handles, AnOpenRefusedAfterItsHostOpenLeavesItsNumberFree) {
  TempTree tree;
  tree.file("a.txt");
  // Both names now share one file with a link count of 2. Reading it through A.TXT is still
  // allowed; only write access is refused.
  ASSERT_EQ(::link((tree / "a.txt").c_str(), (tree / "twin.txt").c_str()), 0);
  auto dos = tree.make();
  std::vector<Handle> open;
  // Opens until the table is full, which must show as 04h, too many open files.
  while (true) {
    auto h = dos->open("C:\\A.TXT", 0);
    if (!h.ok()) {
      EXPECT_EQ(h.error, 0x04);
      break;
    }
    open.push_back(h.value);
  }
  ASSERT_EQ(open.size(), 250u);  // 5 to 254
  // Makes 7 the only free number, so the opens below show whether a refused one holds on to it.
  ASSERT_TRUE(dos->close(7).ok());
  // Refused once the host has opened it (a hard link is never written), and
  // a handle of the full table refused the same way keeps nothing either.
  EXPECT_EQ(dos->open("C:\\TWIN.TXT", 1).error, 0x05);
  EXPECT_EQ(dos->open("C:\\A.TXT", 0).value, 7);
  // The table is full again, so 04h is reported and not the 05h that the hard link got while a
  // number was free.
  EXPECT_EQ(dos->open("C:\\TWIN.TXT", 1).error, 0x04);
  EXPECT_EQ(dos->open("C:\\A.TXT", 0).error, 0x04);
}

TEST(Handles, NulAndConsole) {
  TempTree tree;
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  // Five bytes fit into the pipe, so this does not block. With the write end closed next, a reader
  // gets these bytes and then the end of input.
  ASSERT_EQ(::write(in_pipe[1], "typed", 5), 5);
  ::close(in_pipe[1]);
  // The layer is built by hand here because the console has to run over the pipes.
  PosixDosConfig config;
  config.start_directory = tree.root().string();
  config.input_fd = in_pipe[0];
  config.output_fd = out_pipe[1];
  std::string error;
  auto dos = make_posix_dos(config, error);
  ASSERT_TRUE(dos) << error;
  auto nul = dos->open("C:\\NUL", 2);
  ASSERT_TRUE(nul.ok());
  uint8_t buffer[16];
  // NUL takes the full count and drops it, reads as empty, and stays at position 0 wherever a seek
  // aims.
  EXPECT_EQ(dos->write(nul.value, bytes("gone").data(), 4).value, 4);
  EXPECT_EQ(dos->read(nul.value, buffer, sizeof buffer).value, 0);
  EXPECT_EQ(dos->seek(nul.value, 10, SeekMethod::FromStart).value, 0u);
  auto con = dos->open("C:\\CON", 2);
  ASSERT_TRUE(con.ok());
  EXPECT_EQ(dos->write(con.value, bytes("shown").data(), 5).value, 5);
  // Asks for 16 bytes but gets the 5 that are there; the console does not wait to fill the buffer.
  auto r = dos->read(con.value, buffer, sizeof buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), r.value), "typed");
  char out[16] = {};
  // Exactly 5 bytes also proves that the text written to NUL did not reach the output.
  ASSERT_EQ(::read(out_pipe[0], out, sizeof out), 5);
  EXPECT_EQ(std::string(out, 5), "shown");
  // A pipe on the standard handles is not a character device.
  EXPECT_EQ(dos->device_information(kStandardInput).value, 0x0002);
  EXPECT_EQ(dos->device_information(kStandardOutput).value, 0x0002);
  // Setting the device word is refused with 01h when the handle is not a device.
  EXPECT_EQ(dos->set_device_information(kStandardOutput, 0x20).error, 0x01);
  EXPECT_EQ(dos->seek(kStandardOutput, 0, SeekMethod::FromCurrent).value, 0u);
  // The layer goes first, so that it is not alive with descriptors that are already closed. The
  // write end of the input pipe was closed above.
  dos.reset();
  for (int fd : {in_pipe[0], out_pipe[0], out_pipe[1]}) ::close(fd);
}

TEST(Handles, StandardHandleWords) {
  TempTree tree;
  int master = -1;
  int terminal = -1;
  // A pseudo-terminal gives a real terminal descriptor even where the tests run without one.
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  int null_fd = ::open("/dev/null", O_RDWR);
  int file_fd = ::open((tree / "out.txt").c_str(), O_RDWR | O_CREAT, 0644);
  struct Case {
    const char* what;
    int in;
    int out;
    uint16_t in_word;
    uint16_t out_word;
  };
  // The words follow from what each descriptor is, and the last case shows that input and output
  // are judged separately. Bit 80h of the low byte tells a character device from a file.
  const Case cases[] = {
      {"terminal", terminal, terminal, 0x80D3, 0x80D3},
      {"null device", null_fd, null_fd, 0x80C4, 0x80C4},
      {"file", file_fd, file_fd, 0x0002, 0x0002},
      {"terminal in, file out", terminal, file_fd, 0x80D3, 0x0002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PosixDosConfig config;
    config.start_directory = tree.root().string();
    config.input_fd = c.in;
    config.output_fd = c.out;
    std::string error;
    auto dos = make_posix_dos(config, error);
    ASSERT_TRUE(dos) << error;
    EXPECT_EQ(dos->device_information(kStandardInput).value, c.in_word);
    EXPECT_EQ(dos->device_information(kStandardOutput).value, c.out_word);
    // 4401h on a character device succeeds and leaves the terminal alone.
    struct termios before {};
    tcgetattr(terminal, &before);
    // Keeps the low byte and adds 20h, which asks for binary mode: 80D3h becomes F3h. Only the
    // cases with bit 80h set may succeed; 0002h gives 01h.
    auto set = dos->set_device_information(kStandardInput, static_cast<uint16_t>((c.in_word & 0xFF) | 0x20));
    EXPECT_EQ(set.error, (c.in_word & 0x80) ? 0 : 0x01);
    struct termios after {};
    tcgetattr(terminal, &after);
    // Both structures start zeroed, so bytes that tcgetattr does not fill compare equal.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  }
  for (int fd : {master, terminal, null_fd, file_fd}) ::close(fd);
}

// The critical-error handler of the tests: records and throws, as the
// run-time layer's handler does.
struct CriticalThrown {
  // Carries the error out of the layer to the test that catches it.
  CriticalError error;
};
CriticalError g_last_critical;
// Shared by both handlers and not cleared by them; a test sets it to 0 before it counts.
int g_critical_calls = 0;
// Does not return: the exception unwinds through the layer's own call, so whatever the layer holds
// at that point must be released on the way.
uint8_t throwing_handler(const CriticalError& error) {
  g_last_critical = error;
  ++g_critical_calls;
  throw CriticalThrown{error};
}
// Returns normally, so the layer goes on and has to fail the call itself.
uint8_t returning_handler(const CriticalError& error) {
  g_last_critical = error;
  ++g_critical_calls;
  return 0;
}

TEST(Handles, OtherDevicesAreNotReady) {
  TempTree tree;
  auto dos = tree.make();
  // These names open without trouble, with or without an extension; the failure comes with the
  // first transfer.
  for (const char* name : {"C:\\AUX", "C:\\PRN", "C:\\COM1", "C:\\LPT2.TXT", "C:\\CLOCK$"}) {
    SCOPED_TRACE(name);
    auto h = dos->open(name, 2);
    ASSERT_TRUE(h.ok());
    uint8_t buffer[4] = {'x'};
    // The previous round left returning_handler installed, so it has to be removed before the case
    // without a handler.
    dos->set_critical_error_handler(nullptr);
    EXPECT_EQ(dos->write(h.value, buffer, 1).error, 0x1F);  // no handler: the call fails
    dos->set_critical_error_handler(throwing_handler);
    EXPECT_EQ(dos->critical_error_handler(), throwing_handler);
    g_critical_calls = 0;
    try {
      dos->read(h.value, buffer, 1);
      // Reached only when read returns, which means that no exception came through.
      ADD_FAILURE() << "the handler was not called";
    } catch (const CriticalThrown& thrown) {
      EXPECT_EQ(thrown.error.code, critical_code::kNotReady);
      EXPECT_TRUE(thrown.error.not_disk_transfer);
      // Bit 8000h marks a character device. For a disk the tests below expect the whole attribute
      // to be 0.
      EXPECT_EQ(thrown.error.device_attribute & 0x8000, 0x8000);
    }
    // The extended error is set even though the handler threw out of the call: 13h + 2 = 15h.
    EXPECT_EQ(dos->extended_error(), 0x15);  // 13h + not ready
    dos->set_critical_error_handler(returning_handler);
    EXPECT_EQ(dos->write(h.value, buffer, 1).error, 0x1F);
    // One call from the read and one from this write. The write without a handler came before the
    // counter was cleared.
    EXPECT_EQ(g_critical_calls, 2);
    // The layer is intact after the handler threw through it.
    EXPECT_TRUE(dos->close(h.value).ok());
  }
}

// Runs body on a fresh tmpfs mounted in a private mount namespace, or skips.
std::string on_small_disk(const std::string& options, const std::function<std::string(TempTree&)>& body) {
  // The child keeps the new namespace and the mount away from the test process. What the body
  // finds travels back as text, which the caller compares.
  return run_in_child([&]() -> std::string {
    TempTree tree;
    // The order matters. First a namespace of its own, then private propagation so that the mount
    // does not spread to the parent, and only then the tmpfs over the tree's root. A refusal at
    // any step, as without the needed privileges, ends in "skip".
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", tree.root().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return "skip";
    }
    std::string out = body(tree);
    // Detaching works even if something is still in use, and uncovers the plain directory before
    // the tree is destroyed.
    umount2(tree.root().c_str(), MNT_DETACH);
    return out;
  });
}

TEST(HostFailures, DiskFullGivesAShortCountAndCreateFailsWith52h) {
  // Room for two blocks of 4096 bytes and three inodes, of which the root directory and BIG.TXT
  // take two.
  std::string report = on_small_disk("size=8k,nr_inodes=3", [](TempTree& tree) {
    auto dos = tree.make();
    auto h = dos->create("C:\\BIG.TXT", 0);
    if (!h.ok()) return std::string("create failed ") + std::to_string(h.error);
    std::vector<uint8_t> block(4096, 'x');
    std::string out;
    uint32_t total = 0;
    // Six blocks ask for 24576 bytes where 8192 fit. A full disk must show as a smaller count with
    // success, so an error from any of these writes ends the test.
    for (int i = 0; i < 6; ++i) {
      auto w = dos->write(h.value, block.data(), static_cast<uint16_t>(block.size()));
      if (!w.ok()) return std::string("write error ") + std::to_string(w.error);
      total += w.value;
    }
    out += "written " + std::to_string(total) + ";";
    // Take inodes until none is left; the create then fails with 5 / 52h.
    for (int i = 0; i < 10; ++i) {
      auto c = dos->create("C:\\F" + std::to_string(i) + ".TXT", 0);
      if (!c.ok()) {
        // The plain error is 5, while the extended one tells more: 52h, printed as 82.
        out += "create " + std::to_string(c.error) + " ext " + std::to_string(dos->extended_error());
        return out;
      }
    }
    return out + "creates never failed";
  });
  if (report == "skip") GTEST_SKIP() << "cannot mount a small file system here";
  EXPECT_EQ(report, "written 8192;create 5 ext 82");
}

TEST(HostFailures, ReadOnlyFileSystemIsAWriteProtectedDisk) {
  std::string report = on_small_disk("size=64k", [](TempTree& tree) {
    // Must be written before the remount, since nothing can be created afterwards.
    tree.file("keep.txt", "kept");
    if (mount(nullptr, tree.root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::string("skip");
    // Reading the directory takes a descriptor of its own, but it is counted each time and so
    // cancels out in the comparison.
    auto descriptors = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    auto dos = tree.make();
    // Counted after the layer was made, so descriptors it keeps for itself belong to the baseline.
    const auto with_layer = descriptors();
    dos->set_critical_error_handler(throwing_handler);
    std::string out;
    // Turns each outcome into text, so that one comparison at the end covers all the calls. An
    // attribute of 0 prints as "disk 1", and code 0 is write protected.
    auto attempt = [&](const char* what, const std::function<void()>& call) {
      try {
        call();
        out += std::string(what) + " no critical;";
      } catch (const CriticalThrown& thrown) {
        out += std::string(what) + " code " + std::to_string(thrown.error.code) + " disk " +
               std::to_string(thrown.error.device_attribute == 0) + ";";
      }
    };
    attempt("create", [&] { dos->create("C:\\NEW.TXT", 0); });
    attempt("delete", [&] { dos->delete_file("C:\\KEEP.TXT"); });
    // The error comes from the open itself and does not wait for a first write.
    attempt("open-write", [&] { dos->open("C:\\KEEP.TXT", 2); });
    // The handler threw through the layer: nothing it held is left open.
    if (descriptors() != with_layer) out += "descriptors left behind;";
    // Reading needs no write access, so this open succeeds with the throwing handler still
    // installed.
    auto reader = dos->open("C:\\KEEP.TXT", 0);
    out += "open-read " + std::to_string(reader.error);
    return out;
  });
  if (report == "skip") GTEST_SKIP() << "cannot mount a small file system here";
  EXPECT_EQ(report, "create code 0 disk 1;delete code 0 disk 1;open-write code 0 disk 1;open-read 0");
}

TEST(HostFailures, NoDescriptorLeftIsTooManyOpenFiles) {
  TempTree tree;
  tree.file("a.txt");
  // The lowered limit holds for the whole process and could not be raised again, hence the child.
  std::string report = run_in_child([&] {
    auto dos = tree.make();
    // The host hands out the lowest free number, so the probe tells where new descriptors begin.
    // If it is 10, the limit becomes 13 and only 10, 11 and 12 remain.
    int probe = ::open("/dev/null", O_RDONLY);
    // A little room above the descriptors in use: the first opens succeed.
    struct rlimit limit {static_cast<rlim_t>(probe + 3), static_cast<rlim_t>(probe + 3)};
    ::close(probe);
    setrlimit(RLIMIT_NOFILE, &limit);
    // Twenty tries are far more than the room left, so the host's limit is met long before the
    // layer's own table is full. Both give 04h.
    for (int i = 0; i < 20; ++i) {
      auto h = dos->open("C:\\A.TXT", 0);
      if (!h.ok()) return std::to_string(h.error) + " ext " + std::to_string(dos->extended_error());
    }
    return std::string("never refused");
  });
  EXPECT_EQ(report, "4 ext 4");
}

}  // namespace
}  // namespace kormix::platform
