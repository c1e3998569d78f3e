// The preview's command line: its own two options, and kormix's.
#pragma once

#include <string>
#include <vector>

namespace kormix::preview {

struct CommandLine {
  bool json = false;
  bool help = false;
  // Every other argument, in order: kormix's own command line.
  std::vector<std::string> tail;
  // What the report says of the command line (a mistyped option).
  std::vector<std::string> warnings;
};

// --json and --help are the preview's own wherever they stand before a
// "--"; the first "--" is dropped and everything after it is tail. Another
// argument that begins with "--" is tail too, with a warning: kormix is run
// with it as the user asked, and the user learns it was no option.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

}  // namespace kormix::preview
