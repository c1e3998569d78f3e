// The devices the run-time layer serves itself: the keyboard, the screen,
// the console, the serial and printer ports, and the pipe it does not have.
// They are clients of the file services: they register with its device
// table and open and close their channels through its channel services.
#pragma once

#include <cstdint>

namespace kormix::runtime {

// The device codes of the built-in devices.
enum class BuiltInDevice : int8_t {
  Kybd = -1, Scrn = -2, Cons = -3, Com1 = -4, Com2 = -5, Lpt1 = -6, Lpt2 = -7, Lpt3 = -8, Pipe = -9,
};

// Registers every built-in device with the file services' device table
// ("KYBD:" to "PIPE:"). A run's scope does it on the way in.
void register_built_in_devices();

}  // namespace kormix::runtime
