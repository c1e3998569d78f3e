/*
 * Recognises reserved device names and answers for them from one table. A device's DosDevice value
 * is its index in kNames: reserved_device casts the index of a match to the enum, and device_name
 * goes back the same way.
 */
#include "platform/dos_devices.h"

#include <array>

namespace kormix::platform {

namespace {

// Must keep the order of DosDevice; the length test in reserved_device also relies on names of
// three to six bytes.
constexpr std::array<std::string_view, 12> kNames = {"CON",  "AUX",  "PRN",  "NUL",  "CLOCK$", "COM1",
                                                     "COM2", "COM3", "COM4", "LPT1", "LPT2",   "LPT3"};

// Folds text alone, so upper_name must already be in upper case.
bool equal_upper(std::string_view text, std::string_view upper_name) {
  if (text.size() != upper_name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper_name[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<DosDevice> reserved_device(std::string_view component) {
  // Without a period, find gives npos and substr keeps the whole component.
  std::string_view name = component.substr(0, component.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // Every name of a file is looked at here: most are turned away by length.
  if (name.size() < 3 || name.size() > 6) return std::nullopt;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (equal_upper(name, kNames[i])) return static_cast<DosDevice>(i);
  }
  return std::nullopt;
}

std::string_view device_name(DosDevice device) { return kNames[static_cast<std::size_t>(device)]; }

uint16_t device_information_word(DosDevice device) {
  switch (device) {
    case DosDevice::Con:
      return 0x80D3;
    case DosDevice::Nul:
      return 0x80C4;
    default:
      return 0x80C0;
  }
}

}  // namespace kormix::platform
