// The cleanup program: the mode chosen from the command tail and its two passes.
#pragma once

#include "runtime/program/program.h"

namespace kormix::app {

// Chooses the pass from the command tail, runs it, ends the run. Never returns.
[[noreturn]] void cleanup_main();
// Deletes every zero-length file named in Files.lst, recording each in filekill.lst.
void run_empty_file_sweep();
// Deletes every file or pattern recorded in filekill.lst, then the list itself.
void run_recorded_deletion();

// The program as the run-time layer starts it.
const runtime::ModuleHeader& module_header();

}  // namespace kormix::app
