// Start-up and end of a run.
#pragma once

#include "platform/dos_services.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

// Runs one program: every start-up step, the entry once, and the end. Returns
// the exit code (always 0) once the settings are put back; the caller ends
// the process with it (terminate_process). Memory running out anywhere
// below the program ends the run with the report of error 7; only before
// the run-time's state stands does std::bad_alloc escape, with nothing done.
// observer, when given, is told of each error report.
int start_program(platform::DosServices& dos, const ModuleHeader& module, RunTimeOptions options = {},
                  ReportObserver* observer = nullptr);

// The orderly end the program calls last: error_number 0, then
// terminate_run. Never returns.
[[noreturn]] void end_program(CallSite site = CallSite::current());

// The end every road shares: closes every channel (a failing close gets its
// report and the closing goes on), shows the exit prompt after an error that
// is not a start-up failure, puts the saved settings back, and unwinds to
// start_program, which returns 0. Only inside start_program.
[[noreturn]] void terminate_run();

}  // namespace kormix::runtime
