// The drives of a run: letters mapped to host directories, and the current
// drive and directory derived from the start directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kormix::platform {

struct DriveSetting {
  char letter = 'C';     // 'A' to 'Z'
  std::string root;      // host path as given
};

// Parses a KORMIX_DRIVES value "C=/srv/data;D=/mnt/usb": letters A-Z (any
// case), each once, each with a non-empty absolute path; empty entries
// (a trailing ';') are allowed. Null with a reason in error when malformed.
std::optional<std::vector<DriveSetting>> parse_drive_setting(std::string_view value, std::string& error);

// The DOS form of a host path below a root ("sub/Data" -> "SUB\DATA"):
// each component's DOS name; null when a component has none or the result
// exceeds 64 bytes.
std::optional<std::string> dos_directory_of(std::string_view relative_host_path);

}  // namespace kormix::platform
