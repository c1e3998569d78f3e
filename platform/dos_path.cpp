#include "platform/dos_path.h"

namespace kormix::platform {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Appends the pieces of path before its last separator to parts and returns
// the piece after it. Most names have no directory: then nothing is
// allocated.
std::string_view split_into(std::string_view path, std::vector<std::string>& parts) {
  for (;;) {
    std::size_t end = 0;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end == path.size()) return path;
    parts.emplace_back(path.substr(0, end));
    path.remove_prefix(end + 1);
  }
}

}  // namespace

DosPath parse_dos_path(std::string_view name, char current_letter,
                       const std::function<std::string_view(char)>& current_directory_of) {
  DosPath path;
  std::string_view rest = name;
  if (rest.size() >= 2 && rest[0] != '\0' && rest[1] == ':') {
    char letter = rest[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    path.letter = letter;
    rest.remove_prefix(2);
  } else {
    path.letter = current_letter;
  }
  // Where the name ends (at its first NUL) and where its last separator is.
  std::size_t end = 0;
  std::size_t last_separator = std::string_view::npos;
  for (; end < rest.size() && rest[end] != '\0'; ++end) {
    if (is_separator(rest[end])) last_separator = end;
  }
  rest = rest.substr(0, end);
  const bool absolute = !rest.empty() && is_separator(rest.front());
  path.device_form = last_separator == std::string_view::npos;
  if (!absolute) {
    // Relative names start in the drive's current directory, every piece of
    // which is a directory.
    std::string_view current = current_directory_of(path.letter);
    if (!current.empty()) path.directories.emplace_back(split_into(current, path.directories));
  } else {
    rest.remove_prefix(1);
    if (last_separator == 0) last_separator = std::string_view::npos;
  }
  path.last = last_separator == std::string_view::npos ? rest : split_into(rest, path.directories);
  return path;
}

}  // namespace kormix::platform
