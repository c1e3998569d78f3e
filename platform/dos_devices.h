// The character devices DOS reserves by name. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kormix::platform {

enum class DosDevice : uint8_t { Con, Aux, Prn, Nul, Clock, Com1, Com2, Com3, Com4, Lpt1, Lpt2, Lpt3 };

// The device a last component names: CON, AUX, PRN, NUL, CLOCK$, COM1-COM4
// or LPT1-LPT3 in any case, with any extension and with trailing blanks of
// the name part ignored ("nul.txt", "CON "). Null for every other name.
std::optional<DosDevice> reserved_device(std::string_view component);

// The bare name DOS reports for a device ("NUL", "CLOCK$").
std::string_view device_name(DosDevice device);

// The 4400h answer of a device: CON 80D3h, NUL 80C4h, the others 80C0h.
uint16_t device_information_word(DosDevice device);

}  // namespace kormix::platform
