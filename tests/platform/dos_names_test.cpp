/*
 * Checks how a host file name becomes a DOS name, through tables of inputs and expected results.
 * One table goes straight from host name to DOS name, another checks the padded eleven-byte
 * template of a component, and the last turns templates back into upper-case and lower-case text.
 * Together they fix which names are cut to fit and which are refused.
 */
#include "platform/dos_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kormix::platform {
namespace {

std::string text(const std::optional<DosTemplate>& t) { return t ? std::string(t->data(), t->size()) : "<none>"; }

TEST(DosNameOf, HostNamesThroughTheComponentRules) {
  struct Case {
    std::string host;
    std::optional<std::string> dos;
  };
  // Without a dot, the ninth byte starts the extension: "verylongname" gives "VERYLONG", then
  // "NAM", and the final "e" is dropped. Bytes such as \xe9 come out unchanged, while ASCII
  // letters become upper case.
  const Case cases[] = {
      {"empty.txt", "EMPTY.TXT"},
      {"EMPTY.TXT", "EMPTY.TXT"},
      {"Empty.Txt", "EMPTY.TXT"},
      {"filekill.lst", "FILEKILL.LST"},
      {"verylongname", "VERYLONG.NAM"},
      {"abcdefghijklm", "ABCDEFGH.IJK"},
      {"readme.text", "README.TEX"},
      {"noext", "NOEXT"},
      {"trail.", "TRAIL"},
      {"a b", "A B"},
      {"empty ", "EMPTY"},
      {"x.t ", "X.T"},
      {"caf\xe9.txt", "CAF\xe9.TXT"},
      {"\xe4\xf6.txt", "\xe4\xf6.TXT"},
      {"A$~!.@#", "A$~!.@#"},
      {"clock$", "CLOCK$"},
      {"my.file.txt", std::nullopt},
      {"abcdefghi.txt", std::nullopt},  // the ninth byte began the extension already
      {".profile", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {" lead", std::nullopt},
      {"a,b", std::nullopt},
      {"a;b", std::nullopt},
      {"a+b", std::nullopt},
      {"a=b", std::nullopt},
      {"a[1]", std::nullopt},
      {"a|b", std::nullopt},
      {"a<b>", std::nullopt},
      {"say\"hi\"", std::nullopt},
      {"c:d", std::nullopt},
      {"back\\slash", std::nullopt},
      {"tab\there", std::nullopt},
      {"new\nline", std::nullopt},
      {"star*", std::nullopt},
      {"what?", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(dos_name_of(c.host), c.dos);
  }
}

TEST(DosTemplate, PaddedElevenBytes) {
  struct Case {
    std::string component;
    std::string expected;  // 11 bytes, or "<none>"
  };
  // The dot is not stored: "abc.d" is ABC with five blanks, then D with two. Trailing blanks of
  // either part merge into that padding, but a leading blank leaves no template, and neither does
  // a wildcard.
  const Case cases[] = {
      {"EMPTY.TXT", "EMPTY   TXT"},
      {"EMPTY", "EMPTY      "},
      {"EMPTY ", "EMPTY      "},
      {"EMPTY .TX ", "EMPTY   TX "},
      {"A B", "A B        "},
      {"A", "A          "},
      {"ABCDEFGH.ABC", "ABCDEFGHABC"},
      {"abc.d", "ABC     D  "},
      {"ABCDEFGHIJ", "ABCDEFGHIJ "},
      {"A.BCDE", "A       BCD"},
      {"A.", "A          "},
      {" A", "<none>"},
      {"", "<none>"},
      {".A", "<none>"},
      {"A.B.C", "<none>"},
      {"A*", "<none>"},
      {"A?", "<none>"},
      {"A:B", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    EXPECT_EQ(text(template_of(c.component)), c.expected);
  }
}

TEST(DosTemplate, TextFormsAsDosReportsThem) {
  struct Case {
    std::string component;
    std::string name;
    std::string lower;
  };
  // \x42 is the letter B, written as an escape because a plain B after \xc4 would be read as
  // another hex digit. Only that byte changes in lower case; \xc4 stays.
  const Case cases[] = {
      {"EMPTY.TXT", "EMPTY.TXT", "empty.txt"},
      {"EMPTY ", "EMPTY", "empty"},
      {"A B.C", "A B.C", "a b.c"},
      {"X.", "X", "x"},
      {"\xc4\x42.TXT", "\xc4\x42.TXT", "\xc4\x62.txt"},
      {"CLOCK$.X", "CLOCK$.X", "clock$.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    auto t = template_of(c.component);
    ASSERT_TRUE(t);
    EXPECT_EQ(name_text(*t), c.name);
    EXPECT_EQ(lower_case_text(*t), c.lower);
    // The spelling of a new file names the same DOS entry again.
    EXPECT_EQ(dos_name_of(lower_case_text(*t)), c.name);
  }
}

}  // namespace
}  // namespace kormix::platform
