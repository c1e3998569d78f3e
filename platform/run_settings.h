// What a run is told by its arguments and environment, as pure text work.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_services.h"

namespace kormix::platform {

// The value of the first "NAME=value" entry of environment for name; null when none.
std::optional<std::string> environment_value(const std::vector<std::string>& environment, std::string_view name);

// "M.mm" (or "M.m", M up to 255): the version a version table would report;
// null for anything else.
std::optional<DosVersion> parse_version(std::string_view text);

// The command tail of the program segment: each argument after a blank, cut
// at 127 bytes, ended by CR when there is room for it.
std::array<uint8_t, 127> command_tail_of(const std::vector<std::string>& arguments);

}  // namespace kormix::platform
