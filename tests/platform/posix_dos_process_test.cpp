// Drives from KORMIX_DRIVES, the current directory, version, command tail
// and environment.
#include <gtest/gtest.h>

#include "platform/posix_dos.h"
#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

using testing::TempTree;

// Starts the layer with chosen start directories, environments and arguments and checks the
// process state it reports. try_make serves the drive mappings: it takes the start directory and
// the environment directly, connects no console descriptors, and on failure returns null with a
// text in error. Tests that need no mapping go through the tree's own make instead. The mapping
// rows share one host tree, and each row starts a layer of its own, so current drive and directory
// are always those of a fresh start.
std::unique_ptr<DosServices> try_make(const std::string& start, std::vector<std::string> environment,
                                      std::string& error) {
  PosixDosConfig config;
  config.start_directory = start;
  config.environment = std::move(environment);
  config.input_fd = -1;
  config.output_fd = -1;
  return make_posix_dos(config, error);
}

TEST(Drives, DefaultDriveIsTheStartDirectory) {
  TempTree tree;
  tree.file("here.txt", "x");
  auto dos = tree.make();
  // The current drive counts from 0, so C: is 2. current_directory counts from 1 and keeps 0 for
  // the default drive, so C: is 3 there, D: is 4, and 27 lies past Z:. Unmapped drives answer
  // 0x0F, invalid drive.
  EXPECT_EQ(dos->current_drive(), 2);
  EXPECT_EQ(dos->current_directory(0).value, "");
  EXPECT_EQ(dos->current_directory(3).value, "");
  EXPECT_EQ(dos->current_directory(4).error, 0x0F);
  EXPECT_EQ(dos->extended_error(), 0x0F);
  EXPECT_EQ(dos->current_directory(27).error, 0x0F);
  EXPECT_TRUE(dos->open("C:HERE.TXT", 0).ok());
  EXPECT_TRUE(dos->open("HERE.TXT", 0).ok());
  EXPECT_EQ(dos->open("D:\\HERE.TXT", 0).error, 0x03);
  EXPECT_EQ(dos->delete_file("D:\\HERE.TXT").error, 0x03);
  // A device name without a directory needs no mapped drive, unlike the file names on D: just
  // above.
  EXPECT_TRUE(dos->open("D:NUL", 0).ok());
}

TEST(Drives, Mappings) {
  TempTree tree;
  tree.file("data/sub/Deep/f.txt", "deep");
  tree.file("data/top.txt", "top");
  tree.file("usb/u.txt", "usb");
  tree.dir("data/.git");
  tree.dir("elsewhere");
  tree.file("afile", "x");
  const std::string data = (tree / "data").string();
  const std::string usb = (tree / "usb").string();
  struct Case {
    const char* what;
    std::string setting;
    std::string start;
    bool ok;
    uint8_t drive;
    std::string directory;
  };
  // The start directory picks the drive, and the first mapping that holds it wins: with D= on data
  // and E= on data/sub, starting in data/sub gives D: and SUB, although E: would fit more closely.
  // An empty setting counts as none, which makes the start directory the root of C:. A start
  // directory with a component that has no DOS name, like .git, has no current directory to report
  // and is an error.
  const Case cases[] = {
      {"root", "C=" + data, data, true, 2, ""},
      {"below the root", "C=" + data, data + "/sub/Deep", true, 2, "SUB\\DEEP"},
      {"second drive", "C=" + usb + ";D=" + data, data + "/sub", true, 3, "SUB"},
      {"first that holds it", "D=" + data + ";E=" + data + "/sub", data + "/sub", true, 3, "SUB"},
      {"trailing separator and lower case", "e=" + data + "/;", data, true, 4, ""},
      {"spelled with dots", "C=" + data, data + "/sub/../sub", true, 2, "SUB"},
      {"empty setting means none", "", data, true, 2, ""},
      {"malformed", "C:" + data, data, false, 0, ""},
      {"relative root", "C=data", data, false, 0, ""},
      {"twice", "C=" + data + ";C=" + usb, data, false, 0, ""},
      {"root is a file", "C=" + (tree / "afile").string(), data, false, 0, ""},
      {"root missing", "C=" + data + "/nothere", data, false, 0, ""},
      {"start in no root", "C=" + usb, data, false, 0, ""},
      {"start without a DOS name", "C=" + data, data + "/.git", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto dos = try_make(c.start, {"PATH=/bin", "KORMIX_DRIVES=" + c.setting}, error);
    EXPECT_EQ(static_cast<bool>(dos), c.ok) << error;
    if (!dos) {
      EXPECT_FALSE(error.empty());
      // The message must be a single line, without a line break even at its end.
      EXPECT_EQ(error.find('\n'), std::string::npos);
      continue;
    }
    EXPECT_EQ(dos->current_drive(), c.drive);
    EXPECT_EQ(dos->current_directory(0).value, c.directory);
  }
  // Names resolve on every mapped drive, relative ones in the current directory.
  std::string error;
  auto dos = try_make(data + "/sub", {"KORMIX_DRIVES=C=" + data + ";D=" + usb}, error);
  ASSERT_TRUE(dos) << error;
  EXPECT_TRUE(dos->open("C:\\TOP.TXT", 0).ok());
  // No backslash follows the colon, so the name starts from the current directory SUB and reaches
  // sub/Deep/f.txt. The row before starts from the root of the same drive.
  EXPECT_TRUE(dos->open("C:DEEP\\F.TXT", 0).ok());
  EXPECT_TRUE(dos->open("D:\\U.TXT", 0).ok());
  EXPECT_EQ(dos->current_directory(4).value, "");
  EXPECT_EQ(dos->open("C:\\U.TXT", 0).error, 0x02);
  EXPECT_EQ(dos->open("E:\\U.TXT", 0).error, 0x03);
}

TEST(Process, VersionCommandTailAndEnvironment) {
  TempTree tree;
  struct VersionCase {
    const char* setting;
    uint8_t major;
    uint8_t minor;
  };
  // A single digit after the period counts as tens, so "6.2" is 6.20. A setting without a period,
  // with a major part that is no number, or with three digits after the period falls back to 5.0.
  const VersionCase versions[] = {
      {nullptr, 5, 0}, {"3.30", 3, 30}, {"6.2", 6, 20}, {"2.10", 2, 10}, {"7", 5, 0}, {"x.10", 5, 0}, {"3.300", 5, 0},
  };
  for (const VersionCase& v : versions) {
    SCOPED_TRACE(v.setting ? v.setting : "none");
    std::vector<std::string> env = {"HOME=/root"};
    if (v.setting) env.push_back(std::string("KORMIX_DOS_VERSION=") + v.setting);
    auto dos = tree.make(env);
    EXPECT_EQ(dos->version().major, v.major);
    EXPECT_EQ(dos->version().minor, v.minor);
    // The layer hands the environment on whole and in order, including the setting it has read for
    // itself.
    EXPECT_EQ(dos->environment(), env);
  }
  struct TailCase {
    std::vector<std::string> arguments;
    std::string tail;  // up to and with the CR, if any
  };
  const std::string long_arg(200, 'a');
  // Each argument is preceded by one blank, so an empty one still leaves a blank. Blank and text
  // fill at most 127 bytes: 125 letters leave room for the carriage return, 126 take its place,
  // and 200 are cut to 126.
  const TailCase tails[] = {
      {{}, "\r"},
      {{"/D"}, " /D\r"},
      {{"/d", "x", ""}, " /d x \r"},
      {{"two  blanks"}, " two  blanks\r"},
      {{std::string(125, 'b')}, " " + std::string(125, 'b') + "\r"},
      {{std::string(126, 'b')}, " " + std::string(126, 'b')},
      {{long_arg}, " " + long_arg.substr(0, 126)},
  };
  for (const TailCase& t : tails) {
    SCOPED_TRACE(t.tail);
    auto dos = tree.make({}, "", t.arguments);
    auto tail = dos->command_tail();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.data()), t.tail.size()), t.tail);
    // Bytes after the text must be zero, so nothing undefined is left in the tail.
    for (std::size_t i = t.tail.size(); i < tail.size(); ++i) EXPECT_EQ(tail[i], 0) << i;
  }
}

}  // namespace
}  // namespace kormix::platform
