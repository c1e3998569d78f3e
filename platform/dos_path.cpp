#include "platform/dos_path.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "dosrules/dos_names.h"
#include "dosrules/word_scan.h"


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
  // One look at each byte, a word at a time: where the name ends (at its
  // first NUL) and where its last separator is.
  std::size_t end = 0;
  std::size_t last_separator = std::string_view::npos;
  // Looks at the bytes of word from start on, the first `count` of them;
  // false once the name ends among them.
  auto scan = [&](uint64_t word, std::size_t start, std::size_t count) {
    uint64_t nul = dosrules::bytes_equal(word, '\0');
    if (count < 8) nul |= uint64_t{0x80} << (8 * count);  // the bytes past count end it too
    uint64_t separators = dosrules::bytes_equal(word, '\\') | dosrules::bytes_equal(word, '/');
    // Only the separators before the end count.
    if (nul != 0) separators &= (nul & (~nul + 1)) - 1;
    if (separators != 0) last_separator = start + (63 - static_cast<std::size_t>(std::countl_zero(separators))) / 8;
    if (nul == 0) return true;
    end = start + static_cast<std::size_t>(std::countr_zero(nul)) / 8;
    return false;
  };
  bool open = true;
  while (open && end + 8 <= rest.size()) {
    open = scan(dosrules::load_word(rest.data() + end), end, 8);
    if (open) end += 8;
  }
  if (open && end < rest.size()) {
    const std::size_t left = rest.size() - end;
    if (rest.size() >= 8) {
      // The last eight bytes, less those already seen.
      open = scan(dosrules::load_word(rest.data() + rest.size() - 8) >> (8 * (8 - left)), end, left);
    } else {
      for (; end < rest.size() && rest[end] != '\0'; ++end) {
        if (is_separator(rest[end])) last_separator = end;
      }
      open = false;
    }
    if (open) end = rest.size();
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
