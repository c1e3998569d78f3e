// The preview's command line, split into its own options and kormix's.
#include "preview/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kormix::preview {
namespace {

// Feeds argument lists to parse_command_line and compares the flags, the tail and the warning
// count. Before the first double dash, the exact spellings --json and --help are taken wherever
// they stand, and that dash is dropped. What follows it reaches the tail untouched, even a second
// double dash.
TEST(PreviewCommandLineParse, TakesItsOwnOptionsBeforeADoubleDashAndHandsOnTheRest) {
  struct Row {
    std::vector<std::string> arguments;
    bool json;
    bool help;
    std::vector<std::string> tail;
    // A misspelt --jsno counts 1 and still stays in the tail; -j, or --jsno behind the double
    // dash, counts 0.
    std::size_t warnings;
  } rows[] = {
      {{}, false, false, {}, 0},
      {{"--json"}, true, false, {}, 0},
      {{"/D", "--json"}, true, false, {"/D"}, 0},
      {{"--json", "/D", "x"}, true, false, {"/D", "x"}, 0},
      {{"-D"}, false, false, {"-D"}, 0},
      {{"/d"}, false, false, {"/d"}, 0},
      {{"-j", "/D"}, false, false, {"-j", "/D"}, 0},
      {{"-"}, false, false, {"-"}, 0},
      {{"/D", "--help"}, false, true, {"/D"}, 0},
      {{"--", "--json", "--help", "--"}, false, false, {"--json", "--help", "--"}, 0},
      {{"/D", "--", "--json"}, false, false, {"/D", "--json"}, 0},
      {{"--jsno", "/D"}, false, false, {"--jsno", "/D"}, 1},
      {{"--", "--jsno"}, false, false, {"--jsno"}, 0},
      {{"--JSON"}, false, false, {"--JSON"}, 1},
      {{"/D "}, false, false, {"/D "}, 0},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const auto& a : row.arguments) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const CommandLine line = parse_command_line(row.arguments);
    EXPECT_EQ(line.json, row.json);
    EXPECT_EQ(line.help, row.help);
    EXPECT_EQ(line.tail, row.tail);
    // A wrong count ends the test here, so warnings[0] below is not read from an empty list.
    ASSERT_EQ(line.warnings.size(), row.warnings);
    if (row.warnings > 0) {
      // The expected text is built from the first argument, so a row with a warning must put the
      // unknown option first.
      EXPECT_NE(line.warnings[0].find(row.arguments[0] + " is no option of kormix-preview"), std::string::npos)
          << line.warnings[0];
    }
  }
}

}  // namespace
}  // namespace kormix::preview
