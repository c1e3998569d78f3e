/*
 * Checks the text setting that assigns host directories to drive letters, and the DOS form of a
 * host directory path. Either is accepted or refused as a whole.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>

namespace kormix::platform {
namespace {

TEST(DriveSetting, Parsing) {
  struct Case {
    std::string value;
    std::string parsed;  // "C=/a;D=/b" normalised, or "" for malformed
  };
  // Empty items between semicolons are skipped, yet at least one drive must remain. A root must be
  // absolute, and a letter may appear once, whatever its case.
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
    // A refusal must come with a message.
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

TEST(DriveSetting, DosFormOfTheStartDirectory) {
  EXPECT_EQ(dos_directory_of(""), "");
  EXPECT_EQ(dos_directory_of("sub"), "SUB");
  EXPECT_EQ(dos_directory_of("sub/Data"), "SUB\\DATA");
  EXPECT_EQ(dos_directory_of("verylongname/x"), "VERYLONG.NAM\\X");
  // One component without a DOS name spoils the whole path.
  EXPECT_EQ(dos_directory_of("a/.git"), std::nullopt);
  EXPECT_EQ(dos_directory_of("my.dir.x"), std::nullopt);
  std::string deep;
  // Eight names of eight letters and the seven separators between them make 64 + 7 = 71 bytes; the
  // last slash does not count.
  for (int i = 0; i < 8; ++i) deep += "abcdefgh/";
  EXPECT_EQ(dos_directory_of(deep), std::nullopt);  // 71 bytes: more than DOS holds
}

}  // namespace
}  // namespace kormix::platform
