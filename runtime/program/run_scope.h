// One run's state of the whole run-time layer.
#pragma once

#include "platform/dos_services.h"
#include "runtime/support/run_time.h"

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

 private:
  RunState state_;
};

}  // namespace kormix::runtime
