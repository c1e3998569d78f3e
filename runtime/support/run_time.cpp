#include "runtime/support/run_time.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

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

}  // namespace detail

RunState::RunState(platform::DosServices& dos, RunTimeOptions options) {
  if (g_state) {
    std::fputs("kormix: a second run-time scope while one is active\n", stderr);
    std::abort();
  }
  g_state = std::make_unique<detail::State>(dos, options);
}

RunState::~RunState() { g_state.reset(); }

bool in_run() { return g_state != nullptr; }

platform::DosServices& dos() { return detail::state().dos; }

const RunTimeOptions& options() { return detail::state().options; }

ErrorState& error_state() { return detail::state().errors; }

const ModuleHeader* current_module() { return detail::state().module; }

void set_current_module(const ModuleHeader* module) { detail::state().module = module; }

}  // namespace kormix::runtime
