/*
 * Checks how a drive setting is read and how a start directory on the host becomes a current drive
 * and DOS directory. The first two tests work on text alone, one parsing the setting and the other
 * converting a relative path. The last opens a drive table over real directories in a temporary
 * tree, where both results have to come together.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/drive_table.h"
#include "platform/host_calls.h"
#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

TEST(DriveSetting, Parsing) {
  struct Case {
    std::string value;
    std::string parsed;  // "C=/a;D=/b" normalised, or "" for malformed
  };
  // Empty entries between semicolons are skipped, but a setting with nothing else is malformed.
  // Letters are compared without regard to case, so "C=/x;c=/y" names one drive twice and is
  // refused.
  const Case cases[] = {
      {"C=/srv/data", "C=/srv/data"},
      {"C=/srv/data;D=/mnt/usb", "C=/srv/data;D=/mnt/usb"},
      {"c=/x;", "C=/x"},
      {";;D=/y", "D=/y"},
      {"C=/a b;Z=/", "C=/a b;Z=/"},
      {"C=relative", ""},
      {"C=", ""},
      {"C", ""},
      {"CC=/x", ""},
      {"1=/x", ""},
      {"=/x", ""},
      {"C=/x;c=/y", ""},
      {"C:/x", ""},
      {";", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string error;
    auto drives = parse_drive_setting(c.value, error);
    // A refusal must also fill in the error text.
    if (c.parsed.empty()) {
      EXPECT_FALSE(drives);
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_TRUE(drives) << error;
    std::string joined;
    for (const DriveSetting& d : *drives) joined += (joined.empty() ? "" : ";") + std::string(1, d.letter) + "=" + d.root;
    EXPECT_EQ(joined, c.parsed);
  }
}

// An empty result means the root of the drive, while nullopt means the path has no DOS form; one
// component that cannot be converted refuses the whole path.
TEST(DriveSetting, DosFormOfTheStartDirectory) {
  EXPECT_EQ(dos_directory_of(""), "");
  EXPECT_EQ(dos_directory_of("sub"), "SUB");
  EXPECT_EQ(dos_directory_of("sub/Data"), "SUB\\DATA");
  EXPECT_EQ(dos_directory_of("verylongname/x"), "VERYLONG.NAM\\X");
  EXPECT_EQ(dos_directory_of("a/.git"), std::nullopt);
  EXPECT_EQ(dos_directory_of("my.dir.x"), std::nullopt);
  std::string deep;
  for (int i = 0; i < 8; ++i) deep += "abcdefgh/";
  EXPECT_EQ(dos_directory_of(deep), std::nullopt);  // 71 bytes: more than DOS holds
}

// The current drive is the first whose root holds the start directory: a
// root holds the directories below it, never one whose name merely begins
// with the root's (/data holds /data/sub, not /data2).
TEST(DriveTable, TheCurrentDriveIsTheOneWhoseRootHoldsTheStart) {
  testing::TempTree tree;
  tree.dir("data/sub");
  tree.dir("data2");
  const std::string base = tree.root().string();
  struct Case {
    std::string setting;
    std::string start;
    char letter;          // 0: no drive holds the start
    std::string current;  // its current directory
  };
  // The last case ends C's root in a slash and still must not match data2; D's root is the parent
  // directory, so the current directory there is "DATA2".
  const Case cases[] = {
      {"C=" + base + "/data", "data", 'C', ""},
      {"C=" + base + "/data", "data/sub", 'C', "SUB"},
      {"C=" + base + "/data", "data2", 0, ""},
      {"C=" + base + "/data;D=" + base + "/data2", "data2", 'D', ""},
      {"C=" + base + "/data/;D=" + base, "data2", 'D', "DATA2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " from " + c.start);
    // Declared before the table opened on it, so it is destroyed after that table.
    Host host(posix_host_calls());
    std::string error;
    auto drives = DriveTable::open(host, base + "/" + c.start, c.setting, error);
    // The message is checked too, so that a failure for another reason, such as a malformed
    // setting, does not pass as this one.
    if (c.letter == 0) {
      EXPECT_FALSE(drives);
      EXPECT_NE(error.find("no drive holds the start directory"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(drives) << error;
    EXPECT_EQ(drives->current_letter(), c.letter);
    EXPECT_EQ(drives->current_directory_of(c.letter), c.current);
  }
}

}  // namespace
}  // namespace kormix::platform
