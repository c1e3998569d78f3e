/*
 * Checks how parse_dos_path splits a DOS name into drive letter, directories and last component. A
 * relative name gets the current directory of its drive put in front, fetched through the
 * callback; a name starting with a separator does not. The parser only splits: case, wildcards,
 * ".." and empty components pass through unchanged.
 */
#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kormix::platform {
namespace {

// Current drive C: in C:\WORK\SUB, drive D: at its root; other letters have no drive.
std::string_view current_of(char letter) {
  // The directory has no leading or trailing separator. A drive at its root and a letter without a
  // drive both give an empty text, so the parser cannot tell them apart.
  if (letter == 'C') return "WORK\\SUB";
  return {};
}

TEST(ParseDosPath, SplitsAsDosDoes) {
  struct Case {
    std::string name;
    char letter;
    std::vector<std::string> directories;
    std::string last;
    bool device_form;
  };
  // The device form holds for a name without any separator, with or without a drive prefix:
  // "c:NUL" has it, "\FILES.LST" does not. Text ends at the first NUL, so the separator in
  // "NAME\0\REST" does not count.
  const Case cases[] = {
      {"FILES.LST", 'C', {"WORK", "SUB"}, "FILES.LST", true},
      {"\\FILES.LST", 'C', {}, "FILES.LST", false},
      {"/FILES.LST", 'C', {}, "FILES.LST", false},
      {"A\\B.TXT", 'C', {"WORK", "SUB", "A"}, "B.TXT", false},
      {"A/B\\C.TXT", 'C', {"WORK", "SUB", "A", "B"}, "C.TXT", false},
      {"\\A\\", 'C', {"A"}, "", false},
      {"\\", 'C', {}, "", false},
      {"", 'C', {"WORK", "SUB"}, "", true},
      {"..\\X", 'C', {"WORK", "SUB", ".."}, "X", false},
      {"A\\\\B", 'C', {"WORK", "SUB", "A", ""}, "B", false},
      {"d:x.txt", 'D', {}, "x.txt", true},
      {"D:\\X\\Y", 'D', {"X"}, "Y", false},
      {"c:NUL", 'C', {"WORK", "SUB"}, "NUL", true},
      {"C:", 'C', {"WORK", "SUB"}, "", true},
      {"Q:\\A", 'Q', {}, "A", false},
      {"1:A", '1', {}, "A", true},  // not a letter: the drive lookup refuses it
      {std::string("NAME\0\\REST", 10), 'C', {"WORK", "SUB"}, "NAME", true},
      {std::string("\0X", 2), 'C', {"WORK", "SUB"}, "", true},
      {"*.*", 'C', {"WORK", "SUB"}, "*.*", true},
      // Longer names, looked at eight bytes at a time: separators and a NUL
      // in every place of a word.
      {"\\LONGDIR1\\SUBDIR22\\FILE.TXT", 'C', {"LONGDIR1", "SUBDIR22"}, "FILE.TXT", false},
      {"C:\\ABCDEF/\\GHIJKLMN\\", 'C', {"ABCDEF", "", "GHIJKLMN"}, "", false},
      {std::string("\\DIRECTORY\\NAME.TXT\0\\X\\Y", 24), 'C', {"DIRECTORY"}, "NAME.TXT", false},
      {std::string("ABCDEFG\0\\XYZ", 11), 'C', {"WORK", "SUB"}, "ABCDEFG", true},
      {std::string("ABCDEFGH\0\\XYZ", 12), 'C', {"WORK", "SUB"}, "ABCDEFGH", true},
      {"ABCDEFGHIJKLMNOP\\Q", 'C', {"WORK", "SUB", "ABCDEFGHIJKLMNOP"}, "Q", false},
      {"ABCDEFGHIJ\\K", 'C', {"WORK", "SUB", "ABCDEFGHIJ"}, "K", false},
      {"A\\CDEFGHIJKL", 'C', {"WORK", "SUB", "A"}, "CDEFGHIJKL", false},
      {std::string("ABCDEFGHI\0\\K", 12), 'C', {"WORK", "SUB"}, "ABCDEFGHI", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the current drive, used where the name brings no letter of its own; a
    // letter it does bring comes back in upper case.
    const DosPath path = parse_dos_path(c.name, 'C', current_of);
    EXPECT_EQ(path.letter, c.letter);
    EXPECT_EQ(path.directories, c.directories);
    EXPECT_EQ(path.last, c.last);
    EXPECT_EQ(path.device_form, c.device_form);
  }
}

TEST(ParseDosPath, OwnsItsTextAfterTheNameIsGone) {
  DosPath copy;
  {
    std::string name = "\\DIR\\FILE.TXT";
    const DosPath path = parse_dos_path(name, 'C', current_of);
    // Overwriting the text at the same length would show up as x's in a path that still pointed
    // into it. The copy must also outlive the path it was taken from, which ends with this block.
    name.assign(name.size(), 'x');
    copy = path;
  }
  EXPECT_EQ(copy.directories, std::vector<std::string>{"DIR"});
  EXPECT_EQ(copy.last, "FILE.TXT");
}

}  // namespace
}  // namespace kormix::platform
