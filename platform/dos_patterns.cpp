#include "platform/dos_patterns.h"

namespace kormix::platform {

namespace {
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool has_wildcard(std::string_view component) {
  return component.find_first_of("*?") != std::string_view::npos;
}

std::optional<DosTemplate> pattern_template(std::string_view component) {
  if (component.empty() || component.front() == ' ' || component.front() == '.') return std::nullopt;
  DosTemplate t;
  t.fill(' ');
  std::size_t pos = 0;        // next byte of the current part
  std::size_t part_end = 8;   // end of the current part in t
  bool in_extension = false;
  bool part_filled = false;   // a '*' closed the current part
  for (char ch : component) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (in_extension) return std::nullopt;
      in_extension = true;
      pos = 8;
      part_end = 11;
      part_filled = false;
      continue;
    }
    if (!is_name_byte(c)) return std::nullopt;
    if (!in_extension && pos == 8 && !part_filled) {
      // A ninth byte of the name part starts the extension, as in names.
      in_extension = true;
      part_end = 11;
    }
    if (part_filled) continue;
    if (c == '*') {
      while (pos < part_end) t[pos++] = '?';
      part_filled = true;
      continue;
    }
    if (pos < part_end) t[pos++] = upper(ch);
  }
  return t;
}

bool template_matches(const DosTemplate& pattern, const DosTemplate& name) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}

}  // namespace kormix::platform
