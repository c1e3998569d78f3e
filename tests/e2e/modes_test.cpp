// Which pass a command line selects, seen from the files each pass changes.
#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

using Listing = std::vector<std::string>;

enum class Pass { Sweep, Deletion, None };

struct TailCase {
  const char* what;
  std::vector<std::string> arguments;
  Pass pass;
};

const TailCase kTails[] = {
    {"nothing", {}, Pass::Sweep},
    {"one empty argument", {""}, Pass::Sweep},
    {"only blanks", {"   "}, Pass::Sweep},
    {"/D", {"/D"}, Pass::Deletion},
    {"/d", {"/d"}, Pass::Deletion},
    {"blanks, then /d", {"  /d"}, Pass::Deletion},
    {"/D followed by a blank", {"/D "}, Pass::None},
    {"/d and an empty argument, which leaves a trailing blank", {"/d", ""}, Pass::None},
    {"a tab, then /D", {"\t/D"}, Pass::None},
    {"-D", {"-D"}, Pass::None},
    {"D", {"D"}, Pass::None},
    {"/DX", {"/DX"}, Pass::None},
    {"/D /D", {"/D", "/D"}, Pass::None},
    {"/X", {"/X"}, Pass::None},
    {"/ D", {"/", "D"}, Pass::None},
    {"a tail longer than the command line holds", {std::string(200, 'x')}, Pass::None},
};

class ModeTest : public KormixTest {};

TEST_F(ModeTest, TheTailSelectsThePass) {
  for (const auto& c : kTails) {
    SCOPED_TRACE(c.what);
    fresh_dir();
    // The sweep would delete E.TXT and record it; the deletion would delete
    // R.TXT (not empty: the deletion never looks at lengths) and the list.
    put({{"Files.lst", "E.TXT\r\n"}, {"E.TXT", ""}, {"filekill.lst", "R.TXT\r\n"}, {"R.TXT", "12345"}});
    RunResult result = run(c.arguments);
    EXPECT_EQ(escaped(result.output), "");
    switch (c.pass) {
      case Pass::Sweep:
        EXPECT_EQ(bytes_of("filekill.lst"), "E.TXT\\r\\n");
        EXPECT_EQ(dir().listing(), (Listing{"Files.lst 7", "R.TXT 5", "filekill.lst 7"}));
        break;
      case Pass::Deletion:
        EXPECT_EQ(dir().listing(), (Listing{"E.TXT 0", "Files.lst 7"}));
        break;
      case Pass::None:
        EXPECT_EQ(bytes_of("filekill.lst"), "R.TXT\\r\\n");
        EXPECT_EQ(dir().listing(), (Listing{"E.TXT 0", "Files.lst 7", "R.TXT 5", "filekill.lst 7"}));
        break;
    }
  }
}

TEST_F(ModeTest, AnUnknownTailOpensNoListSoMissingListsAreNoError) {
  put({{"A.TXT", ""}});
  for (const char* tail : {"/X", "/D "}) {
    SCOPED_TRACE(tail);
    RunResult result = run({tail});
    EXPECT_EQ(escaped(result.output), "");
    EXPECT_EQ(dir().listing(), (Listing{"A.TXT 0"}));
  }
}

TEST_F(ModeTest, ASweepIsNotFollowedByADeletion) {
  // After a sweep the second mode test is still made, and cannot match: the
  // new record and the files it names again stay.
  put({{"Files.lst", "A.TXT\r\n"}, {"A.TXT", ""}});
  RunResult result = run();
  EXPECT_EQ(escaped(result.output), "");
  EXPECT_EQ(dir().listing(), (Listing{"Files.lst 7", "filekill.lst 7"}));
}

}  // namespace
}  // namespace kormix::e2e
