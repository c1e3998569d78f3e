#include "runtime/program/program.h"

#include <new>
#include <string_view>

#include "runtime/files/channels.h"
#include "runtime/program/critical_errors.h"
#include "runtime/program/run_scope.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

namespace {

// The settings start-up changes, as they were before; each is put back once.
struct SavedSettings {
  bool break_saved = false;
  bool break_checking = false;
  bool handler_saved = false;
  platform::CriticalErrorHandler handler = nullptr;
};
SavedSettings g_saved;

// Puts back the settings that were saved, break checking first, then the
// critical-error handler.
void restore_settings() {
  if (g_saved.break_saved) {
    g_saved.break_saved = false;
    dos().set_break_checking(g_saved.break_checking);
  }
  if (g_saved.handler_saved) {
    g_saved.handler_saved = false;
    dos().set_critical_error_handler(g_saved.handler);
  }
}

// Thrown by terminate_run once the run is over; start_program catches it and
// returns the exit code, so that every destructor on the way runs.
struct RunEnded {};

void echo_no87(platform::DosServices& dos) {
  constexpr std::string_view kEntry = "NO87=";
  for (const std::string& entry : dos.environment()) {
    if (entry.compare(0, kEntry.size(), kEntry) != 0) continue;
    std::string_view value(entry);
    value.remove_prefix(kEntry.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (value.empty()) return;
    for (char c : value) dos.direct_console_output(static_cast<uint8_t>(c));
    dos.direct_console_output(0x0D);
    dos.direct_console_output(0x0A);
    return;
  }
}

// A handle counts as redirected unless it is a character device that is
// console input or console output. A handle DOS cannot describe counts as
// redirected too: better no prompt than one that waits on a pipe.
bool redirected(platform::DosServices& dos, platform::Handle handle) {
  auto info = dos.device_information(handle);
  if (!info.ok()) return true;
  if ((info.value & platform::device_info::kCharDevice) == 0) return true;
  return (info.value & (platform::device_info::kConsoleInput | platform::device_info::kConsoleOutput)) == 0;
}

// Records error 7 at the site of the service the program was in, as a
// raise there would.
void note_out_of_memory() {
  try {
    raise_error(error::kOutOfMemory);
  } catch (const RunTimeErrorRaised&) {
  }
}

// Closes every channel. A channel that fails is removed before its raise,
// so each fails at most once and the loop ends; each failure gets its report.
void close_reporting_failures() {
  HoldLocation hold;
  for (;;) {
    try {
      close_all_channels();
      return;
    } catch (const RunTimeErrorRaised&) {
      report_error();
    } catch (const std::bad_alloc&) {
      // The close that ran out has removed its channel already.
      note_out_of_memory();
      report_error();
    }
  }
}

// Ends the run with the report of error 7.
void end_out_of_memory() {
  note_out_of_memory();
  report_error();
  terminate_run();
}

// Puts back whatever start-up saved should the run end by an exception the
// run-time layer does not own.
class SettingsGuard {
 public:
  SettingsGuard() = default;
  ~SettingsGuard() { restore_settings(); }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;
};

[[noreturn]] void end_on_termination_signal() {
  // The signal ends the process once main hands over; the run itself ends
  // as orderly as at end_program, only without a prompt to wait on.
  error_state().error_number = 0;
  close_reporting_failures();
  restore_settings();
  throw RunEnded{};
}

void clear_variables(const ModuleHeader& module) {
  for (StringDescriptor* variable : module.variables) {
    variable->length = 0;
    variable->text = nullptr;
  }
}

}  // namespace

int start_program(platform::DosServices& dos, const ModuleHeader& module, RunTimeOptions options,
                  ReportObserver* observer) {
  platform::DosVersion version = dos.version();
  if (version.major < 2) return 0;

  // Memory that runs out before the scope stands escapes to the caller: the
  // run-time is not up to report it, and nothing has been changed.
  RunTimeScope scope(dos, options);
  error_state().report_observer = observer;
  g_saved = SavedSettings{};
  set_current_module(&module);
  // The variables may still point into the string space of an earlier run.
  clear_variables(module);

  // Until the standard handles are tested, a report (memory running out)
  // shows no prompt: it could wait on a pipe or land in a file.
  error_state().stdin_redirected = true;
  error_state().stdout_redirected = true;

  SettingsGuard guard;
  try {
    try {
      echo_no87(dos);
      if (version.major == 2 && version.minor < 10) raise_error(error::kRequiresDos210);

      g_saved.handler = dos.critical_error_handler();
      g_saved.handler_saved = true;
      dos.set_critical_error_handler(&critical_error_handler);

      ErrorState& errors = error_state();
      errors.stdout_redirected = redirected(dos, platform::kStandardOutput);
      errors.stdin_redirected = redirected(dos, platform::kStandardInput);

      g_saved.break_checking = dos.break_checking();
      g_saved.break_saved = true;
      dos.set_break_checking(false);

      if (module.entry != nullptr) module.entry();
      // An entry that comes back ends the run as end_program does.
      end_program();
    } catch (const RunTimeErrorRaised&) {
      report_error();
      terminate_run();
    } catch (const TerminationRequested&) {
      end_on_termination_signal();
    } catch (const std::bad_alloc&) {
      // Memory ran out below the run-time (a large directory's index, say):
      // the run ends with the report of the service the program was in.
      end_out_of_memory();
    }
  } catch (const RunEnded&) {
  }
  clear_variables(module);
  return 0;
}

void end_program(CallSite site) {
  ServiceEntry entry(site);
  error_state().error_number = 0;
  terminate_run();
}

void terminate_run() {
  close_reporting_failures();
  if (error_state().error_number < kFirstStartupFailure) {
    close_reporting_failures();
    exit_prompt();
  }
  restore_settings();
  throw RunEnded{};
}

}  // namespace kormix::runtime
