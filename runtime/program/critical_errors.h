// The handler of DOS critical errors (interrupt 24h) for the run.
#pragma once

#include <cstdint>

#include "platform/dos_services.h"

namespace kormix::runtime {

// Installed by start_program. Closes the channel or fresh handle whose close
// the failure met, then raises the run-time error of the failure. Returns 0
// (ignore) only while busy with its own disk reset, or outside a run.
uint8_t critical_error_handler(const platform::CriticalError& failure);

}  // namespace kormix::runtime
