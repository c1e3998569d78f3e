// The state of the run-time layer for one run.
#pragma once

#include <cstdint>

#include "platform/dos_services.h"
#include "runtime/support/program.h"
#include "runtime/support/run_errors.h"

namespace kormix::runtime {

// Sets up the layer over dos as start_program does before the entry (string
// space, the 20 temporaries, an empty channel table, error_number 0) and
// tears it down again. start_program makes one; unit tests make their own.
// One at a time.
class RunTimeScope {
 public:
  explicit RunTimeScope(platform::DosServices& dos, RunTimeOptions options = {});
  ~RunTimeScope();
  RunTimeScope(const RunTimeScope&) = delete;
  RunTimeScope& operator=(const RunTimeScope&) = delete;
};

// The layer below, for the active scope.
platform::DosServices& dos();
const RunTimeOptions& options();

// The run's error state (the error road reads and writes it).
struct ErrorState {
  uint16_t error_number = 0;
  ErrorLocation location;
  int service_depth = 0;
  bool stdin_redirected = false;
  bool stdout_redirected = false;
  bool critical_busy = false;
};
ErrorState& error_state();

}  // namespace kormix::runtime
