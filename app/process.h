// The process around the program: the layer made from the process's
// arguments and environment, the program run over it, and the end.
#pragma once

#include "platform/host_calls.h"

namespace kormix::app {

// Runs kormix as this process and ends it. A layer that cannot start (an
// invalid KORMIX_DRIVES, say) or memory running out before the run-time is
// up ends it with status 2 and one line on standard error, nothing touched;
// every other end is the program's, with status 0. host_calls: the host's
// file-system calls (null: the process's own). Never returns.
[[noreturn]] void run_process(int argc, char** argv, platform::HostCalls* host_calls = nullptr);

}  // namespace kormix::app
