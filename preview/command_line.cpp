/*
 * Sorts the arguments in one pass into two flags, the tail and the warnings. The first "--" clears
 * options, which closes every branch but the last, so a second "--" or a later "--json" joins the
 * tail unwarned.
 */
#include "preview/command_line.h"

namespace kormix::preview {

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  bool options = true;
  for (const std::string& arg : arguments) {
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--json") {
      line.json = true;
    } else if (options && arg == "--help") {
      line.help = true;
    } else {
      if (options && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
        line.warnings.push_back(arg + " is no option of kormix-preview (they are --json and --help): it is " +
                                "previewed as part of kormix's command line");
      }
      line.tail.push_back(arg);
    }
  }
  return line;
}

}  // namespace kormix::preview
