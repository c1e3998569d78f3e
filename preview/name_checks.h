// What the preview tells of a name as the user wrote it, by the DOS name
// rules: pure functions of text, touching no disk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kormix::preview {

// The last component of a DOS name as written: after the drive and the
// last separator; a view into name.
std::string_view last_component(std::string_view name);

// Whether a name holds a wildcard (* or ?).
bool has_wildcard(std::string_view name);

// The text without its trailing blanks, which DOS names do not count.
std::string_view trim_blanks(std::string_view text);

// A component as the name rules cut it to 8.3: upper case, a ninth
// character of the name part starting the extension, the extension cut to
// three. cut tells whether anything but trailing blanks was lost or a
// period put in: the name then stands for another.
struct CutComponent {
  std::string text;
  bool cut = false;
};
CutComponent cut_to_8_3(std::string_view component);

// Whether some component of a name is longer than 8.3 (blanks at the end
// of its parts aside): most lines have none, and are looked at no further.
bool has_cut_component(std::string_view name);

// A pattern's match as the user wrote it: '*' any bytes, '?' one, letters
// in any case.
bool glob_matches(std::string_view pattern, std::string_view name);

// The components of a path, split at either separator; views into path.
std::vector<std::string_view> components_of(std::string_view path);

// Whether the UTF-16 form of a "Unicode" save shows in the first bytes of
// a list: its byte-order mark, or a NUL byte on the same side of every
// other character.
bool looks_utf16(std::string_view list);

// The first rule of the name rules that a name breaks, in words; empty when
// it breaks none. The text is counted as the canonical form grows: with the
// drive and the current directory (directory_length bytes) put in, and the
// cut to 8.3. lf_cause follows the words for an LF byte.
std::string broken_name_rule(std::string_view name, std::size_t directory_length, std::string_view lf_cause);

}  // namespace kormix::preview
