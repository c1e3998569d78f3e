// The preview's checks of names as written, as tables of text in and out.
#include "preview/name_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace kormix::preview {
namespace {

using namespace std::string_literals;

// Runs tables of names and bytes through the preview's text checks: the cut to 8.3, pattern
// matching, the UTF-16 guess and the name rules. Each test holds its own rows and shares no state
// with the others. This helper only builds the long paths for the length rows of the last test.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The ninth character of a name without a period moves into the extension, so abcdefghi becomes
// ABCDEFGH.I and counts as cut. Changed case or a dropped trailing space does not count, and the
// byte E9h stays as it is.
TEST(PreviewNameChecks, TheCutTo83TellsWhenANameStandsForAnother) {
  struct Row {
    const char* component;
    const char* text;
    bool cut;
  } rows[] = {
      {"verylongname", "VERYLONG.NAM", true}, {"report.html", "REPORT.HTM", true}, {"*.html", "*.HTM", true},
      {"abcdefghi", "ABCDEFGH.I", true},      {"a.txt", "A.TXT", false},           {"abcdefgh", "ABCDEFGH", false},
      {"EMPTY.TXT ", "EMPTY.TXT", false},     {"caf\xE9.txt", "CAF\xE9.TXT", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.component);
    const CutComponent cut = cut_to_8_3(row.component);
    EXPECT_EQ(cut.text, row.text);
    EXPECT_EQ(cut.cut, row.cut);
    EXPECT_EQ(has_cut_component(row.component), row.cut);
  }
  // One long component is enough, behind either slash or a drive prefix.
  for (const char* name : {"verylongdir\\x.txt", "a/report.html", "C:verylongname"}) {
    EXPECT_TRUE(has_cut_component(name)) << name;
  }
  // An inner space counts as a character: "ab cdefg" has exactly eight and still fits.
  for (const char* name : {"C:\\LOGS\\OLD.LOG", "a b.txt", "ab cdefg.txt", "EMPTY.TXT   ", "..\\x", ""}) {
    EXPECT_FALSE(has_cut_component(name)) << name;
  }
}

// Case is ignored, but neither side is cut to 8.3 first: *.html misses report.htm. The period is
// literal, so *.* does not match x.
TEST(PreviewNameChecks, APatternMatchesAsWritten) {
  struct Row {
    const char* pattern;
    const char* name;
    bool matches;
  } rows[] = {
      {"*.html", "page.html", true}, {"*.html", "report.htm", false}, {"?.TXT", "a.txt", true},
      {"?.TXT", "ab.txt", false},    {"a*b.c", "axxb.c", true},        {"a*b.c", "axxbc", false},
      {"*", "", true},               {"*.*", "x", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(glob_matches(row.pattern, row.name), row.matches) << row.pattern << " " << row.name;
  }
}

TEST(PreviewNameChecks, AUtf16ListIsKnownByItsMarkOrItsNulBytes) {
  struct Row {
    // A std::string with s literals keeps the NUL bytes that a plain char pointer would end at.
    std::string bytes;
    bool utf16;
  } rows[] = {
      {"\xFF\xFE" "a\0"s, true}, {"\xFE\xFF\0a"s, true}, {"a\0.\0t\0"s, true}, {"\0a\0.\0t"s, true},
      {"a.txt\r\n", false},      {"c.t\0xt\r\n"s, false}, {"a\0"s, false},      {"", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(looks_utf16(row.bytes), row.utf16) << row.bytes.size() << " bytes";
  }
}

TEST(PreviewNameChecks, TheFirstBrokenRuleIsNamed) {
  struct Row {
    std::string name;
    // Length of the directory the name is resolved in, which counts towards the limit: x passes at
    // 100 and fails at 126, while the rooted \x passes at 126 too.
    std::size_t directory;
    std::string part;  // empty: no rule is broken
  } rows[] = {
      {"a.txt", 0, ""},
      {"sub\\..\\x.txt", 0, ""},
      {"C:\\LOGS\\OLD.LOG", 0, ""},
      {"a\tb", 0, "a tab"},
      {"a\x1F" "b", 0, "the control byte 1Fh"},
      {"a\nb", 0, "an LF byte, because"},
      {"...", 0, "three periods"},
      {".x", 0, "can only be \".\" or \"..\""},
      {"a.b.c", 0, "a second period"},
      {"verylongname.txt", 0, "nine or more characters before a period"},
      {"..\\x", 0, "climbs above the root"},
      {"sub\\..\\..", 0, "climbs above the root"},
      {"ab:c", 0, "a colon that is not the drive's"},
      {"a:b", 0, ""},
      {"a|b", 0, "the character | is not allowed"},
      {std::string(126, 'a') + "\\b", 0, ""},
      {"a\\" + std::string(124, 'b') + "\\c", 0, ""},
      {repeated("a\\", 62) + "xy", 0, ""},
      {repeated("a\\", 63) + "x", 0, "longer than 129"},
      {"x", 100, ""},
      {"x", 126, "longer than 129"},
      {"\\x", 126, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 20) + " in a directory of " + std::to_string(row.directory));
    // The last argument is text that the LF rule carries on with, as the "an LF byte, because" row
    // expects.
    const std::string rule = broken_name_rule(row.name, row.directory, ", because");
    if (row.part.empty()) {
      EXPECT_EQ(rule, "");
    } else {
      EXPECT_NE(rule.find(row.part), std::string::npos) << rule;
    }
  }
}

}  // namespace
}  // namespace kormix::preview
