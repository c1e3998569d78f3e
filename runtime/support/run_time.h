// The state of the run-time layer's support for one run: the layer below,
// the options, the error state, the string space and its temporaries, and
// the program's module header. Every other unit of the layer builds on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>

#include "platform/dos_services.h"
#include "runtime/support/string_space.h"

namespace kormix::runtime {

// The descriptor in front of the program's own code.
struct ModuleHeader {
  std::array<char, 8> module_name;             // blank-padded, "KORMIX1 "
  const void* line_numbers = nullptr;          // none in this program
  std::span<StringDescriptor* const> variables;  // the program's variable area
  uint16_t local_words = 0;                    // the program's local work area
  void (*entry)() = nullptr;                   // the program's code
};

struct RunTimeOptions {
  std::size_t string_space_size = 192 * 1024;
  // Length of the pause before the exit prompt waits for its key.
  unsigned pause_rounds = 200;
};

// Told of each error report of a run just before it is printed, for a
// caller that explains the run (the preview); kormix itself has none.
class ReportObserver {
 public:
  virtual ~ReportObserver() = default;
  virtual void error_reported(uint16_t error_number) = 0;
};

struct ErrorLocation {
  uint16_t segment = 0;
  uint16_t offset = 0;
};

// The run's error state (the error road reads and writes it).
struct ErrorState {
  uint16_t error_number = 0;
  ErrorLocation location;
  // The call site of the outermost service entered last; its location is
  // worked out only when an error is raised there.
  std::source_location site;
  int service_depth = 0;
  bool stdin_redirected = false;
  bool stdout_redirected = false;
  bool critical_busy = false;
  ReportObserver* report_observer = nullptr;
};

// Sets up the support state over dos (string space, the 20 temporaries,
// error_number 0) and tears it down again. RunTimeScope makes one together
// with the file services' state. One at a time.
class RunState {
 public:
  RunState(platform::DosServices& dos, RunTimeOptions options);
  ~RunState();
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
};

// Whether a run's state is set up.
bool in_run();
// The layer below, for the run.
platform::DosServices& dos();
const RunTimeOptions& options();
ErrorState& error_state();
// The module whose name the error report shows; none until start_program
// names it.
const ModuleHeader* current_module();
void set_current_module(const ModuleHeader* module);

namespace detail {

struct State {
  State(platform::DosServices& services, RunTimeOptions run_options)
      : dos(services), options(run_options), space(run_options.string_space_size) {}

  platform::DosServices& dos;
  RunTimeOptions options;
  ErrorState errors;
  StringSpace space;
  TemporaryPool temporaries;
  const ModuleHeader* module = nullptr;
};

// The state of the run; aborts when there is none.
State& state();

}  // namespace detail
}  // namespace kormix::runtime
