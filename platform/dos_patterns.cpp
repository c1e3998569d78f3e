/*
 * Builds 11-byte templates from wildcard patterns and compares them place by place with those of
 * names, so that matching needs no parsing.
 */
#include "platform/dos_patterns.h"

#include "dosrules/dos_names.h"

namespace kormix::platform {

bool has_wildcard(std::string_view component) {
  // A plain loop: find_first_of searches the set once per byte.
  for (char c : component) {
    if (c == '*' || c == '?') return true;
  }
  return false;
}

std::optional<dosrules::DosTemplate> pattern_template(std::string_view component) {
  if (component.empty() || component.front() == ' ' || component.front() == '.') return std::nullopt;
  dosrules::DosTemplate t;
  t.fill(' ');
  dosrules::ComponentShape shape;
  for (char ch : component) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (!shape.period()) return std::nullopt;
      continue;
    }
    if (!dosrules::is_name_byte(c)) return std::nullopt;
    if (c == '*') {
      // "AB*" gives the range 2 to 8, so places 2 to 7 become '?'; a second star in the same part
      // gets an empty range and writes nothing.
      auto [from, to] = shape.fill_part();
      for (std::size_t i = from; i < to; ++i) t[i] = '?';
      continue;
    }
    // A byte that gets no place is dropped, yet a refused one has already failed the pattern
    // above.
    if (std::optional<std::size_t> at = shape.place()) t[*at] = dosrules::upper_case(ch);
  }
  return t;
}

bool template_matches(const dosrules::DosTemplate& pattern, const dosrules::DosTemplate& name) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}

}  // namespace kormix::platform
