/*
 * Checks DOS wildcard matching in two steps: a pattern is expanded into an eleven-byte template,
 * which is then compared with the template of a plain name. After expansion only '?' is left as a
 * wildcard, so the padding blanks decide many of the results.
 */
#include "dosrules/dos_names.h"
#include "platform/dos_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace kormix::platform {
namespace {

TEST(DosPattern, Templates) {
  struct Case {
    std::string pattern;
    std::string expected;
  };
  // '*' fills the rest of its part with '?' and drops what follows there, so "A*B.C" loses its B.
  // In "ABCDEFGH*" the name part is already full, and the star fills the extension instead.
  const Case cases[] = {
      {"*", "????????   "}, {"*.*", "???????????"}, {"*.", "????????   "},
      {"A*B.C", "A???????C  "}, {"A*.T*", "A???????T??"}, {"?", "?          "},
      {"??.?", "??      ?  "}, {"FILE?.TXT", "FILE?   TXT"}, {"*X", "????????   "},
      {"a*", "A???????   "}, {"ABCDEFGH*", "ABCDEFGH???"}, {"EMPTY.TXT", "EMPTY   TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto t = pattern_template(c.pattern);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::string(t->data(), t->size()), c.expected);
  }
  // A wildcard does not excuse a malformed name: an empty name part, a leading blank, a second dot
  // or a forbidden character still gives no template.
  for (const char* bad : {"", " *", ".*", "*.*.*", "A,*", "A;?"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(pattern_template(bad));
  }
}

TEST(DosPattern, Matching) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  // "FILE?.TXT" fails on "FILE12.TXT" at the sixth byte, where the pattern has a padding blank and
  // the name has '2'.
  const Case cases[] = {
      {"*", "EMPTY", true},
      {"*", "EMPTY.TXT", false},  // "*" names only names without an extension
      {"*.*", "EMPTY.TXT", true},
      {"*.*", "EMPTY", true},
      {"*.", "EMPTY", true},
      {"*.", "EMPTY.T", false},
      {"A*B.C", "AXYZ.C", true},    // what follows '*' in its part is ignored
      {"A*B.C", "A.C", true},
      {"A*B.C", "B.C", false},
      {"A*B.C", "AB.CD", false},
      {"?", "A", true},
      {"?", "AB", false},
      {"??", "A", true},  // '?' matches a padding blank
      {"A?.TXT", "A.TXT", true},
      {"FILE?.TXT", "FILE1.TXT", true},
      {"FILE?.TXT", "FILE12.TXT", false},
      {"*.T?", "X.T", true},
      {"*.T?", "X.TXT", false},
      {"EMPTY.TXT", "EMPTY.TXT", true},
      {"EMPTY.TXT", "EMPTY.TX", false},
      {"a*", "ABC", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.name);
    auto p = pattern_template(c.pattern);
    auto n = dosrules::template_of(c.name);
    ASSERT_TRUE(p);
    ASSERT_TRUE(n);
    EXPECT_EQ(template_matches(*p, *n), c.matches);
  }
}

TEST(DosPattern, WildcardTest) {
  EXPECT_TRUE(has_wildcard("A*"));
  EXPECT_TRUE(has_wildcard("?"));
  EXPECT_FALSE(has_wildcard("EMPTY.TXT"));
}

}  // namespace
}  // namespace kormix::platform
