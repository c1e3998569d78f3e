/*
 * Finds settings among the environment entries, parses the DOS version text and builds the command
 * tail from the program's arguments.
 */
#include "platform/run_settings.h"

#include <cstring>

namespace kormix::platform {

std::optional<std::string> environment_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    // The test for '=' keeps NAME from matching NAMES=1. An entry "NAME=" gives an empty string,
    // not nullopt, and the first match wins.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<DosVersion> parse_version(std::string_view text) {
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
  std::string_view major_text = text.substr(0, dot);
  std::string_view minor_text = text.substr(dot + 1);
  if (minor_text.empty() || minor_text.size() > 2) return std::nullopt;
  unsigned major_value = 0;
  unsigned minor_value = 0;
  for (char c : major_text) {
    if (c < '0' || c > '9') return std::nullopt;
    major_value = major_value * 10 + static_cast<unsigned>(c - '0');
  }
  for (char c : minor_text) {
    if (c < '0' || c > '9') return std::nullopt;
    minor_value = minor_value * 10 + static_cast<unsigned>(c - '0');
  }
  // A single minor digit counts as tens: "3.3" gives 3 and 30, while "5.05" gives 5 and 5.
  if (minor_text.size() == 1) minor_value *= 10;
  if (major_value > 255) return std::nullopt;
  return DosVersion{static_cast<uint8_t>(major_value), static_cast<uint8_t>(minor_value)};
}

std::array<uint8_t, 127> command_tail_of(const std::vector<std::string>& arguments) {
  std::array<uint8_t, 127> tail{};
  std::string text;
  for (const std::string& arg : arguments) {
    // Each argument gets a leading space: A and B give " A B", then a carriage return, then zeros.
    text.push_back(' ');
    text += arg;
  }
  // Keeps the copy below within the 127 bytes.
  if (text.size() > tail.size()) text.resize(tail.size());
  std::memcpy(tail.data(), text.data(), text.size());
  if (text.size() < tail.size()) tail[text.size()] = '\r';
  return tail;
}

}  // namespace kormix::platform
