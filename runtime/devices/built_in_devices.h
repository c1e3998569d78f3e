// The devices the run-time layer serves itself: the keyboard, the screen,
// the console, the serial and printer ports, and the pipe it does not have.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/files/channel_table.h"

namespace kormix::runtime {

// The device a name stands for when its first four characters (any case)
// are a built-in device name and its fifth is ':'.
std::optional<BuiltInDevice> built_in_device_named(std::span<const uint8_t> name);

// The table of operations of a built-in device.
const DeviceOperations& built_in_operations(BuiltInDevice device);

// The DOS device behind a port ("COM1", "LPT2"), or nullptr for the others.
const char* host_device_name(BuiltInDevice device);

}  // namespace kormix::runtime
