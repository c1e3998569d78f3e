#include "dosrules/dos_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kormix::dosrules {
namespace {

std::string text(const std::optional<DosTemplate>& t) { return t ? std::string(t->data(), t->size()) : "<none>"; }

TEST(DosNameOf, HostNamesThroughTheComponentRules) {
  struct Case {
    std::string host;
    std::optional<std::string> dos;
  };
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

// The fast road of the scans: a plain name is its DOS name's spelling, with
// its lower-case letters marked; every other name is left to the full rules.
TEST(PlainDosName, SpellingsOfTheirDosNameAndNothingElse) {
  struct Case {
    std::string host;
    std::optional<std::string> dos;  // null: not plain
    uint16_t lowered;
  };
  const Case cases[] = {
      {"fk000001.txt", "FK000001.TXT", 0b111000000011},
      {"FK000001.TXT", "FK000001.TXT", 0},
      {"Files.lst", "FILES.LST", 0b111011110},
      {"a", "A", 1},
      {"abcdefgh", "ABCDEFGH", 0xFF},
      {"z.b", "Z.B", 0b101},
      {"\xE9t\xE9.z", "\xE9T\xE9.Z", 0b10010},
      {"{~}@`.^_!", "{~}@`.^_!", 0},
      {"abcdefghi", std::nullopt, 0},      // nine bytes: a long name part
      {"a.txt.bak", std::nullopt, 0},      // a second period
      {"a.tx.", std::nullopt, 0},
      {".profile", std::nullopt, 0},
      {"name.", std::nullopt, 0},          // an empty extension
      {"long.text", std::nullopt, 0},      // an extension of four
      {"abcdefghijkl", std::nullopt, 0},
      {"abcdefghijklm", std::nullopt, 0},
      {"a b", std::nullopt, 0},            // a blank: the full rules
      {"a,b", std::nullopt, 0},
      {"a*", std::nullopt, 0},
      {"a/b", std::nullopt, 0},
      {"a\\b", std::nullopt, 0},
      {std::string("a\0b", 3), std::nullopt, 0},
      {"tab\t", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DosNameText out;
    uint16_t lowered = 0xFFFF;
    const bool plain = plain_dos_name(c.host, out, lowered);
    ASSERT_EQ(plain, c.dos.has_value());
    if (!plain) continue;
    EXPECT_EQ(out.view(), *c.dos);
    EXPECT_EQ(lowered, c.lowered);
    EXPECT_EQ(dos_name_of(c.host), c.dos);
    // Zero past the name, so that the bytes serve as a key.
    for (std::size_t i = out.size; i < out.bytes.size(); ++i) EXPECT_EQ(out.bytes[i], '\0');
  }
  // The full rules leave the same zero bytes past a name.
  DosNameText full;
  ASSERT_TRUE(dos_name_into("longfilename", full));
  EXPECT_EQ(full.view(), "LONGFILE.NAM");
  ASSERT_TRUE(dos_name_into("a b", full));
  EXPECT_EQ(full.view(), "A B");
  for (std::size_t i = full.size; i < full.bytes.size(); ++i) EXPECT_EQ(full.bytes[i], '\0');
}

TEST(DosTemplate, PaddedElevenBytes) {
  struct Case {
    std::string component;
    std::string expected;  // 11 bytes, or "<none>"
  };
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
}  // namespace kormix::dosrules
