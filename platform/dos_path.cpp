#include "platform/dos_path.h"

namespace kormix::platform {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

void split_into(std::string_view path, std::vector<std::string>& parts) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

DosPath parse_dos_path(std::string_view name, char current_letter,
                       const std::function<std::string_view(char)>& current_directory_of) {
  DosPath path;
  std::string_view rest = name.substr(0, name.find('\0'));
  if (rest.size() >= 2 && rest[1] == ':') {
    char letter = rest[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    path.letter = letter;
    rest.remove_prefix(2);
  } else {
    path.letter = current_letter;
  }
  const bool absolute = !rest.empty() && is_separator(rest.front());
  path.device_form = rest.find_first_of("\\/") == std::string_view::npos;
  std::vector<std::string> parts;
  if (!absolute) {
    // Relative names start in the drive's current directory.
    std::string_view current = current_directory_of(path.letter);
    if (!current.empty()) split_into(current, parts);
  } else {
    rest.remove_prefix(1);
  }
  if (!rest.empty() || absolute) {
    split_into(rest, parts);
  } else {
    parts.emplace_back();
  }
  path.last = std::move(parts.back());
  parts.pop_back();
  path.directories = std::move(parts);
  return path;
}

}  // namespace kormix::platform
