#include "runtime/support/run_time.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "runtime/files/channels.h"
#include "runtime/support/run_time_state.h"

namespace kormix::runtime {

namespace {

std::unique_ptr<detail::State> g_state;

}  // namespace

namespace detail {

State& state() {
  if (!g_state) {
    // A service used outside a run is a fault of the caller, not a run-time
    // error: there is no report to print and no run to end.
    std::fputs("kormix: run-time service used outside a run\n", stderr);
    std::abort();
  }
  return *g_state;
}

bool active() { return g_state != nullptr; }

void restore_settings() {
  State& s = state();
  if (s.saved.break_saved) {
    s.saved.break_saved = false;
    s.dos.set_break_checking(s.saved.break_checking);
  }
  if (s.saved.handler_saved) {
    s.saved.handler_saved = false;
    s.dos.set_critical_error_handler(s.saved.handler);
  }
}

}  // namespace detail

RunTimeScope::RunTimeScope(platform::DosServices& dos, RunTimeOptions options) {
  if (g_state) {
    std::fputs("kormix: a second run-time scope while one is active\n", stderr);
    std::abort();
  }
  g_state = std::make_unique<detail::State>(dos, options);
  reset_file_services();
}

RunTimeScope::~RunTimeScope() {
  reset_file_services();
  g_state.reset();
}

platform::DosServices& dos() { return detail::state().dos; }

const RunTimeOptions& options() { return detail::state().options; }

ErrorState& error_state() { return detail::state().errors; }

}  // namespace kormix::runtime
