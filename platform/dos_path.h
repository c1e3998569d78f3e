// A DOS name split as DOS splits it, before any disk is asked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kormix::platform {

struct DosPath {
  char letter = 0;                       // upper case, as given or the current drive's
  std::vector<std::string> directories;  // from the drive root, the current directory's first
  std::string last;                      // empty when the name ends in a separator
  bool device_form = false;              // "d:NAME" or "NAME": no separator at all
};

// Splits name (cut at its first NUL) into drive letter, directories and
// last component; '\' and '/' both separate. A name without a drive takes
// current_letter; a relative name starts in current_directory_of(letter),
// a DOS path without the leading '\' (empty for the root).
DosPath parse_dos_path(std::string_view name, char current_letter,
                       const std::function<std::string_view(char)>& current_directory_of);

}  // namespace kormix::platform
