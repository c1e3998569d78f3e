// The command tail, the string services, the string space and the pool of
// temporaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/fault_dos.h"
#include "runtime/program/run_scope.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"
#include "runtime/support/strings.h"
#include "runtime/support_bare_dos.h"

namespace kormix::runtime {
namespace {

using testing::BareDos;
using testing::FaultDos;

std::string text_of(const StringDescriptor& s) { return std::string(view(s)); }

std::size_t temporaries_in_use() { return detail::state().temporaries.in_use(); }

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Expects the call to raise the run-time error code.
template <class F>
void expect_raises(uint16_t code, F&& call) {
  try {
    call();
    ADD_FAILURE() << "no run-time error raised, expected " << code;
  } catch (const RunTimeErrorRaised& raised) {
    EXPECT_EQ(raised.code, code);
    EXPECT_EQ(error_state().error_number, code);
  }
}

class SupportStrings : public ::testing::Test {
 protected:
  explicit SupportStrings(RunTimeOptions options = {}) : dos_(bare_), scope_(dos_, options) {}
  ~SupportStrings() override {
    // Descriptors of the fixture must not point into the space once it goes.
    clear_string(a_);
    clear_string(b_);
  }

  BareDos bare_;
  FaultDos dos_;
  RunTimeScope scope_;
  StringDescriptor a_;
  StringDescriptor b_;
};

struct TailCase {
  const char* name;
  std::string area;      // the bytes at offset 81h, as the fault double places them (then CR)
  std::string expected;  // the normalised tail
};

TEST_F(SupportStrings, CommandTailIsNormalisedAsTyped) {
  const TailCase cases[] = {
      {"nothing", "", ""},
      {"blanks only", "     ", ""},
      {"/D", " /D", "/D"},
      {"/d", " /d", "/D"},
      {"blanks then /d", "   /d", "/D"},
      {"trailing blank kept", " /D ", "/D "},
      {"tab not skipped", " \t/D", "\t/D"},
      {"-D", " -D", "-D"},
      {"D", " D", "D"},
      {"/DX", " /dx", "/DX"},
      {"/D /D", " /D /d", "/D /D"},
      {"/X", " /x", "/X"},
      {"only a-z change", " `az{@AZ[\x80\xE9", "`AZ{@AZ[\x80\xE9"},
      {"NUL ends the tail", std::string(" /D\0/X", 6), "/D"},
      {"CR ends the tail", " /D\r/X", "/D"},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    dos_.set_command_tail(c.area);
    StringDescriptor& tail = command_tail();
    EXPECT_EQ(text_of(tail), c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(&tail, &shared_empty_string());
      EXPECT_FALSE(is_temporary(tail));
    } else {
      EXPECT_TRUE(is_temporary(tail));
    }
    release_temporary(tail);
    EXPECT_EQ(temporaries_in_use(), 0u);
  }
}

TEST_F(SupportStrings, CommandTailOfTheWholeArea) {
  // 126 bytes and the CR fill the area; the tail comes back whole.
  std::string full(126, 'q');
  full[0] = 'x';
  dos_.set_command_tail(full);
  StringDescriptor& tail = command_tail();
  std::string upper(126, 'Q');
  upper[0] = 'X';
  EXPECT_EQ(text_of(tail), upper);
  release_temporary(tail);

  // An area without a CR ends at its last byte.
  dos_.set_command_tail(std::string(127, 'k'));
  StringDescriptor& unended = command_tail();
  EXPECT_EQ(text_of(unended), std::string(127, 'K'));
  release_temporary(unended);
}

TEST_F(SupportStrings, CommandTailBuildsAFreshStringEachCall) {
  dos_.set_command_tail(" /d");
  StringDescriptor& first = command_tail();
  StringDescriptor& second = command_tail();
  EXPECT_NE(&first, &second);
  EXPECT_NE(first.text, second.text);
  EXPECT_EQ(text_of(first), "/D");
  EXPECT_EQ(text_of(second), "/D");
  EXPECT_EQ(temporaries_in_use(), 2u);
}

struct EqualCase {
  std::string a;
  std::string b;
  bool equal;
};

TEST_F(SupportStrings, StringsEqualComparesBytesAndLengths) {
  const EqualCase cases[] = {
      {"/D", "/d", false},  {"", "", true},        {"/D", "/D ", false}, {"/D ", "/D", false},
      {"/D", "/D", true},   {"AB", "AC", false},   {"", "A", false},     {"\x80", "\x80", true},
      {"\xFF", "\x7F", false}, {std::string("A\0B", 3), std::string("A\0C", 3), false},
  };
  for (const EqualCase& c : cases) {
    SCOPED_TRACE("'" + c.a + "' vs '" + c.b + "'");
    // Once with constants, once with temporaries, which the test releases.
    StringConstant a(c.a);
    StringConstant b(c.b);
    EXPECT_EQ(strings_equal(a, b), c.equal);
    EXPECT_EQ(text_of(a), c.a);  // constants are left alone
    EXPECT_EQ(strings_equal(make_temporary(as_bytes(c.a)), make_temporary(as_bytes(c.b))), c.equal);
    EXPECT_EQ(temporaries_in_use(), 0u);
  }
}

TEST_F(SupportStrings, StringsEqualReleasesOnlyTemporaries) {
  StringConstant literal("/D");
  assign_string(literal, a_);
  StringDescriptor& temp = make_temporary(as_bytes("/D"));
  EXPECT_TRUE(strings_equal(a_, temp));
  EXPECT_EQ(temporaries_in_use(), 0u);
  EXPECT_EQ(text_of(a_), "/D");  // the variable keeps its text
  EXPECT_TRUE(detail::state().space.owns(a_));
}

TEST_F(SupportStrings, AssignTakesOverATemporaryWithoutCopying) {
  StringDescriptor& temp = make_temporary(as_bytes("FILES.LST"));
  uint8_t* text = temp.text;
  std::size_t used = detail::state().space.used();
  assign_string(temp, a_);
  EXPECT_EQ(a_.text, text);
  EXPECT_EQ(text_of(a_), "FILES.LST");
  EXPECT_EQ(temporaries_in_use(), 0u);
  EXPECT_EQ(temp.length, 0);
  EXPECT_EQ(detail::state().space.used(), used);
  EXPECT_TRUE(detail::state().space.owns(a_));
}

TEST_F(SupportStrings, AssignCopiesOtherSourcesAndReleasesTheOldText) {
  StringConstant literal("filekill.lst");
  assign_string(literal, a_);
  EXPECT_NE(a_.text, literal.text);
  EXPECT_EQ(text_of(a_), "filekill.lst");

  assign_string(a_, b_);  // variable to variable: b gets its own copy
  EXPECT_NE(b_.text, a_.text);
  EXPECT_EQ(text_of(b_), "filekill.lst");

  assign_string(make_temporary(as_bytes("X")), a_);
  EXPECT_EQ(text_of(a_), "X");

  assign_string(a_, a_);  // to itself
  EXPECT_EQ(text_of(a_), "X");

  assign_string(shared_empty_string(), a_);
  EXPECT_EQ(a_.length, 0);
  EXPECT_EQ(a_.text, nullptr);
  StringConstant empty("");
  assign_string(empty, b_);
  EXPECT_EQ(b_.length, 0);
  EXPECT_EQ(temporaries_in_use(), 0u);
}

TEST_F(SupportStrings, TheTwentyFirstTemporaryIsTooComplex) {
  for (int i = 0; i < 20; ++i) make_temporary(as_bytes("T"));
  EXPECT_EQ(temporaries_in_use(), 20u);
  expect_raises(error::kStringFormulaTooComplex, [] { make_temporary(as_bytes("T")); });
  // The raise abandons what the services made.
  EXPECT_EQ(temporaries_in_use(), 0u);
  EXPECT_EQ(detail::state().space.used(), 0u);
}

TEST_F(SupportStrings, AnEmptyTemporaryIsTheSharedEmptyString) {
  EXPECT_EQ(&make_temporary(uint16_t{0}), &shared_empty_string());
  EXPECT_EQ(&make_temporary(std::span<const uint8_t>{}), &shared_empty_string());
  EXPECT_EQ(temporaries_in_use(), 0u);
}

TEST_F(SupportStrings, TwoLinesOfTheLongestLengthFitAtOnce) {
  // The line reader holds the gathered part while it makes the joined one.
  std::vector<uint8_t> line(kMaxStringLength, 'L');
  StringDescriptor& gathered = make_temporary(line);
  StringDescriptor& joined = make_temporary(kMaxStringLength);
  std::memcpy(joined.text, gathered.text, gathered.length);
  EXPECT_EQ(bytes(joined).size(), kMaxStringLength);
  EXPECT_TRUE(std::equal(line.begin(), line.end(), joined.text));
  release_temporary(gathered);
  assign_string(joined, a_);
  EXPECT_EQ(a_.length, kMaxStringLength);
}

TEST_F(SupportStrings, ALengthBeyondTheLimitIsOutOfStringSpace) {
  expect_raises(error::kOutOfStringSpace, [] { make_temporary(uint16_t{kMaxStringLength + 1}); });
}

class SmallStringSpace : public SupportStrings {
 protected:
  SmallStringSpace() : SupportStrings(RunTimeOptions{.string_space_size = 1024, .pause_rounds = 0}) {}
};

TEST_F(SmallStringSpace, ATextThatCannotFitIsOutOfStringSpace) {
  expect_raises(error::kOutOfStringSpace, [] { make_temporary(uint16_t{1024}); });
  EXPECT_EQ(temporaries_in_use(), 0u);

  // Live texts that fill the space leave no room even after compaction.
  std::vector<uint8_t> half(400, 'h');
  assign_string(make_temporary(half), a_);
  assign_string(make_temporary(half), b_);
  expect_raises(error::kOutOfStringSpace, [] { make_temporary(uint16_t{400}); });
  EXPECT_EQ(std::string(view(a_)), std::string(400, 'h'));
  EXPECT_EQ(std::string(view(b_)), std::string(400, 'h'));
}

TEST_F(SmallStringSpace, CompactionMovesLiveTextsAndMendsTheirOwners) {
  detail::StringSpace& space = detail::state().space;
  StringDescriptor held[6];
  for (int i = 0; i < 6; ++i) {
    std::string text(100, static_cast<char>('a' + i));
    assign_string(make_temporary(as_bytes(text)), held[i]);
  }
  // Free every other text: the room is there, but only in pieces.
  for (int i = 0; i < 6; i += 2) clear_string(held[i]);
  std::size_t before = space.used();
  unsigned compactions = space.compactions();

  StringDescriptor& big = make_temporary(uint16_t{600});
  EXPECT_EQ(space.compactions(), compactions + 1);
  EXPECT_LT(space.used(), before + 600);
  for (int i = 1; i < 6; i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(view(held[i])), std::string(100, static_cast<char>('a' + i)));
    EXPECT_TRUE(space.owns(held[i]));
  }
  release_temporary(big);
  for (auto& h : held) clear_string(h);
}

TEST_F(SmallStringSpace, CompactionWaitsUntilTheSpaceIsExhausted) {
  detail::StringSpace& space = detail::state().space;
  // A sweep's pattern: each line is a temporary taken over by the variable,
  // whose previous text becomes free room below the top.
  unsigned compactions = 0;
  for (int line = 0; line < 10000; ++line) {
    std::string text = "NAME" + std::to_string(line) + ".TXT";
    std::size_t used = space.used();
    assign_string(make_temporary(as_bytes(text)), a_);
    if (space.compactions() != compactions) {
      // Only an allocation that found the top of the space full compacts.
      EXPECT_GT(used + 16 + text.size(), space.size() - 8) << "line " << line;
      compactions = space.compactions();
    }
    ASSERT_EQ(text_of(a_), text);
  }
  EXPECT_GT(compactions, 0u);
  EXPECT_LT(compactions, 10000u / 20);
}

}  // namespace
}  // namespace kormix::runtime
