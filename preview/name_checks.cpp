/*
 * Answers questions about a DOS name, or about a list's first bytes, from the text alone and keeps
 * no state between calls. Returned views live only as long as the caller's buffer. cut_to_8_3 and
 * broken_name_rule both step a dosrules::ComponentShape through a component character by
 * character, the one to build the cut text, the other to count its length and stop at the first
 * fault.
 */
#include "preview/name_checks.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "dosrules/dos_names.h"

namespace kormix::preview {

using dosrules::upper_case;

std::string_view last_component(std::string_view name) {
  std::string_view rest = name.size() >= 2 && name[1] == ':' ? name.substr(2) : name;
  std::size_t cut = rest.size();
  while (cut > 0 && rest[cut - 1] != '\\' && rest[cut - 1] != '/') --cut;
  return rest.substr(cut);
}

// find_first_of("?*") without a search of the set for every byte.
bool has_wildcard(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return c == '?' || c == '*'; });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// In "LONGFILENAME.TXT" the ninth character, N, starts the extension, so a period is put in and
// cut is set; A and M fill it up, E and ".TXT" are dropped, and "LONGFILE.NAM" is left.
CutComponent cut_to_8_3(std::string_view component) {
  CutComponent out;
  dosrules::ComponentShape shape;
  std::string dropped;
  for (char c : component) {
    if (c == '.' && !shape.in_extension()) {
      shape.period();
      out.text += '.';
      continue;
    }
    // A second period is a byte of the extension here: the text as written.
    const bool in_name = !shape.in_extension();
    // place() may itself move the shape into the extension, so in_name must be read before it; the
    // two compared show where a period has to be put in.
    const std::optional<std::size_t> place = shape.place();
    if (in_name && shape.in_extension()) {
      out.text += '.';
      out.cut = out.cut || c != ' ';
    }
    if (!place) {
      dropped += c;
      continue;
    }
    out.text += upper_case(c);
  }
  if (!trim_blanks(dropped).empty()) out.cut = true;
  return out;
}

// limit doubles as the state: 8 in the name part, 3 after its period. A second period finds it at
// 3 and counts as an extension character, so "A.B.CD" reaches 4 and is too long.
bool has_cut_component(std::string_view name) {
  std::size_t part = 0;  // the length of the part so far, trailing blanks aside
  std::size_t blanks = 0;
  std::size_t limit = 8;
  for (char c : name) {
    if (c == '\\' || c == '/' || c == ':') {
      part = blanks = 0;
      limit = 8;
    } else if (c == '.' && limit == 8) {
      part = blanks = 0;
      limit = 3;
    } else if (c == ' ') {
      ++blanks;
    } else {
      // Blanks count only once something follows them: "AB C" goes from 2 to 4 at the C, while
      // "AB" with blanks after it stays at 2.
      part += blanks + 1;
      blanks = 0;
      if (part > limit) return true;
    }
  }
  return false;
}

bool glob_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || upper_case(pattern[p]) == upper_case(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more byte and matching resumes behind it. With
      // "*.BAK" and "a.b.bak" the star first holds "a", fails at the second period, and succeeds
      // once it holds "a.b".
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Empty components are kept: "\A\" gives "", "A" and "", and an empty path gives one empty view.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool looks_utf16(std::string_view list) {
  if (list.size() >= 2 && ((list[0] == '\xFF' && list[1] == '\xFE') || (list[0] == '\xFE' && list[1] == '\xFF'))) {
    return true;
  }
  std::size_t low = 0;
  std::size_t high = 0;
  const std::size_t pairs = std::min<std::size_t>(list.size(), 64) / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const bool first = list[2 * i] == '\0';
    const bool second = list[2 * i + 1] == '\0';
    // A pair with no NUL, or with two, settles the answer, so ordinary text is turned down at its
    // first pair. "A" and "B" each followed by a NUL make low 2, which is enough; one such pair is
    // not.
    if (first == second) return false;
    ++(second ? low : high);
  }
  return (low >= 2 && high == 0) || (high >= 2 && low == 0);
}

std::string broken_name_rule(std::string_view name, std::size_t directory_length, std::string_view lf_cause) {
  constexpr std::size_t kLongest = 129;
  std::string_view rest = name;
  std::size_t length = 2;
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
  // The 2 counted so far is the drive and its colon. A name not written from the root adds a
  // separator, the directory and, unless that is empty, another separator: 9 for a directory of 5
  // bytes, 3 for none.
  if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) length += 1 + directory_length + (directory_length ? 1 : 0);
  std::vector<std::size_t> kept;  // the length before each component kept
  std::size_t start = length;
  dosrules::ComponentShape shape;
  bool period_put_in = false;
  std::string component;
  const std::string too_long = "the name is longer than 129 characters, counted with its drive and directory and "
                               "after the cut to 8.3";
  auto end_component = [&]() -> std::string {
    // Dot components give back the length they added. With no directory, "A\B\..\C" stands at 10
    // after "..\", falls back to 5, the length before B, and ends at 6, as "C:\A\C" does.
    if (component == ".") {
      length = start;
    } else if (component == "..") {
      if (kept.empty()) return "\"..\" climbs above the root of the drive (the start directory)";
      length = kept.back();
      kept.pop_back();
    } else {
      kept.push_back(start);
    }
    return "";
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '\\' || c == '/') {
      // Tested before a dot component gives length back, so a name that passes 129 here is refused
      // even if a later ".." would shorten it.
      if (++length > kLongest) return too_long;
      if (std::string fault = end_component(); !fault.empty()) return fault;
      start = length;
      component.clear();
      shape = dosrules::ComponentShape();
      period_put_in = false;
      continue;
    }
    if (!component.empty() && component[0] == '.') {
      if (c == '.' && component.size() == 1) {
        component += '.';
        ++length;
        continue;
      }
      return c == '.' ? "a component of three periods names nothing"
                      : "a component that begins with a period can only be \".\" or \"..\"";
    }
    if (c < 0x20) {
      if (c == '\n') return "the name holds an LF byte" + std::string(lf_cause);
      if (c == '\t') return "the name holds a tab";
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", c);
      return std::string("the name holds the control byte ") + hex + "h";
    }
    if (dosrules::is_refused_byte(c)) {
      return c == ':' ? "a colon that is not the drive's" : std::string("the character ") + static_cast<char>(c) +
                                                                 " is not allowed in a DOS name";
    }
    if (c == '.') {
      if (component.empty()) {
        component += '.';
        ++length;
        continue;
      }
      if (shape.in_extension()) {
        return period_put_in ? "a name part of nine or more characters before a period: the cut to 8.3 puts a "
                               "period after its eighth, so the typed one is a second"
                             : "a second period in a name";
      }
      shape.period();
      component += '.';
      if (++length > kLongest) return too_long;
      continue;
    }
    component += static_cast<char>(c);
    const bool in_name = !shape.in_extension();
    const std::optional<std::size_t> place = shape.place();
    if (in_name && shape.in_extension()) {
      period_put_in = true;
      if (++length > kLongest) return too_long;
    }
    // A dropped character adds no length, though it stays in component, which is read only for its
    // dots and for being empty.
    if (!place) continue;
    if (++length > kLongest) return too_long;
  }
  return end_component();
}

}  // namespace kormix::preview
