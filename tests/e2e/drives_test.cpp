// Drive letters mapped to host directories with KORMIX_DRIVES.
#include <algorithm>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

using Listing = std::vector<std::string>;

// Runs the program with a drive setting in its environment and checks which host files DOS paths
// then reach. The tests lay out files, build options through drives(), and compare the record and
// directory listings afterwards. Two tests use settings that work; the last expects each bad
// setting to end in exit code 2 with the directory untouched.
class DrivesTest : public KormixTest {
 protected:
  RunOptions drives(const std::string& setting) {
    RunOptions options;
    options.environment = {"KORMIX_DRIVES=" + setting};
    return options;
  }
};

TEST_F(DrivesTest, NamesOnAnotherDriveFindTheirDirectory) {
  TempDir other;
  other.write("empty.txt", "");
  other.write("sub/empty2.txt", "");
  other.write("keep.txt", "k");
  // The host files are lowercase and the listed names are not, so the lookup must ignore case,
  // while the record keeps each line as the list spelled it.
  put({{"Files.lst", "D:\\EMPTY.TXT\r\nd:\\sub\\EMPTY2.TXT\r\nD:\\KEEP.TXT\r\n"}});

  RunResult result = run({}, drives("C=" + dir().path().string() + ";D=" + other.path().string()));

  EXPECT_EQ(escaped(result.output), "");
  EXPECT_EQ(bytes_of("filekill.lst"), "D:\\\\EMPTY.TXT\\r\\nd:\\\\sub\\\\EMPTY2.TXT\\r\\n");
  EXPECT_EQ(other.listing(), (Listing{"keep.txt 1", "sub/"}));
}

TEST_F(DrivesTest, TheStartDirectoryIsTheCurrentDirectoryOfItsDrive) {
  put({{"work/Files.lst", "..\\UP.TXT\r\n\\TOP.TXT\r\nHERE.TXT\r\n..\\..\\OUT.TXT\r\n"},
       {"up.txt", ""},
       {"top.txt", ""},
       {"work/here.txt", ""}});
  RunOptions options = drives("C=" + dir().path().string());

  // run() would start in dir() itself. Starting one level below the root lets the first ".." reach
  // up.txt and leaves the second nowhere to go.
  RunResult result = run_kormix(dir() / "work", options);

  // ".." climbs to the drive's root and no further.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(parse_report(result.output), std::nullopt) << escaped(result.output);
  EXPECT_EQ(parse_report(result.output).value_or(Report{}).message, "Bad file name");
  EXPECT_EQ(bytes_of("work/filekill.lst"), "..\\\\UP.TXT\\r\\n\\\\TOP.TXT\\r\\nHERE.TXT\\r\\n");
  // The list is 11 + 10 + 10 + 15 = 46 bytes; the record lacks the refused last line, so 46 - 15 =
  // 31.
  EXPECT_EQ(dir().listing(), (Listing{"work/", "work/Files.lst 46", "work/filekill.lst 31"}));
}

TEST_F(DrivesTest, AnInvalidSettingStopsBeforeTheProgramStarts) {
  const struct {
    const char* what;
    std::string setting;
  } cases[] = {
      {"no directory", "C="},
      {"a root that does not exist", "C=/nonexistent/kormix"},
      {"not a letter", "1=/tmp"},
      {"a start directory outside every root", "C=/usr/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_dir();
    put({{"Files.lst", "A.TXT\r\n"}, {"A.TXT", ""}});
    RunOptions options = drives(c.setting);
    // run() does not fit here: it expects exit code 0 and an empty standard error.
    RunResult result = run_kormix(dir().path(), options);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.output, "");
    // One line on standard error.
    EXPECT_EQ(result.errors.rfind("kormix: ", 0), 0u) << escaped(result.errors);
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << escaped(result.errors);
    EXPECT_EQ(dir().listing(), (Listing{"A.TXT 0", "Files.lst 7"}));
  }
}

}  // namespace
}  // namespace kormix::e2e
