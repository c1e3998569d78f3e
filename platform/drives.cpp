/*
 * Turns host-side text into drive terms: the drive setting into letters with root paths, and a
 * host path into a DOS directory. Both functions split their input at a separator, skip empty
 * pieces and give up at the first bad one, without asking the host whether a path exists.
 */
#include "platform/drives.h"

#include "dosrules/dos_names.h"


namespace kormix::platform {

std::optional<std::vector<DriveSetting>> parse_drive_setting(std::string_view value, std::string& error) {
  std::vector<DriveSetting> drives;
  bool seen[26] = {};
  std::size_t start = 0;
  while (start <= value.size()) {
    // There is no escape, so a root path cannot contain ';'.
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view entry = value.substr(start, end - start);
    // After the last entry this is size + 1, which ends the loop.
    start = end + 1;
    if (entry.empty()) continue;
    char letter = entry[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (entry.size() < 2 || letter < 'A' || letter > 'Z' || entry[1] != '=') {
      error = "KORMIX_DRIVES: malformed entry \"" + std::string(entry) + "\" (expected LETTER=/path)";
      return std::nullopt;
    }
    std::string_view path = entry.substr(2);
    if (path.empty() || path.front() != '/') {
      error = "KORMIX_DRIVES: the root of drive " + std::string(1, letter) + ": is not an absolute path";
      return std::nullopt;
    }
    // The letter is upper case and in range by now, so "c=/a;C=/b" counts as twice.
    if (seen[letter - 'A']) {
      error = "KORMIX_DRIVES: drive " + std::string(1, letter) + ": is given twice";
      return std::nullopt;
    }
    seen[letter - 'A'] = true;
    drives.push_back({letter, std::string(path)});
  }
  // Reached with an empty value or one like ";;".
  if (drives.empty()) {
    error = "KORMIX_DRIVES: no drive given";
    return std::nullopt;
  }
  return drives;
}

std::optional<std::string> dos_directory_of(std::string_view relative_host_path) {
  std::string out;
  std::size_t start = 0;
  while (start < relative_host_path.size()) {
    std::size_t end = relative_host_path.find('/', start);
    if (end == std::string_view::npos) end = relative_host_path.size();
    std::string_view component = relative_host_path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    auto dos = dosrules::dos_name_of(component);
    if (!dos) return std::nullopt;
    if (!out.empty()) out.push_back('\\');
    out += *dos;
  }
  // The backslashes between components count; the root gives "", not null.
  if (out.size() > 64) return std::nullopt;
  return out;
}

}  // namespace kormix::platform
