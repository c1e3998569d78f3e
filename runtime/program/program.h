// Start-up and end of a run.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/dos_services.h"
#include "runtime/support/strings.h"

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

// Runs one program: every start-up step, the entry once, and the end. Returns
// the exit code (always 0) once the settings are put back; the caller ends
// the process with it (terminate_process).
int start_program(platform::DosServices& dos, const ModuleHeader& module, RunTimeOptions options = {});

// The orderly end the program calls last: error_number 0, then
// terminate_run. Never returns.
[[noreturn]] void end_program(CallSite site = CallSite::current());

// The end every road shares: closes every channel (a failing close gets its
// report and the closing goes on), shows the exit prompt after an error that
// is not a start-up failure, puts the saved settings back, and unwinds to
// start_program, which returns 0. Only inside start_program.
[[noreturn]] void terminate_run();

}  // namespace kormix::runtime
