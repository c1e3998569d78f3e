// The real MS-DOS services layer over POSIX.
//
// Where it departs from a literal MS-DOS 5.00, deliberately:
// - 3Ch on a name that already exists opens that file read/write as it is;
//   it never truncates (the run-time layer creates only what 3Dh has just
//   reported missing, so an existing file is one that appeared meanwhile).
// - Character device nodes in a tree are system entries like FIFOs, sockets
//   and block devices; only the reserved names reach devices.
// - A symbolic link with an absolute target is refused even when the target
//   lies inside the drive root (links are resolved beneath the root).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos_services.h"
#include "platform/host_calls.h"

namespace kormix::platform {

struct Problem;

struct PosixDosConfig {
  std::string start_directory;            // host path of the start directory; empty = getcwd()
  std::vector<std::string> arguments;     // the program's arguments (argv[1] onwards)
  std::vector<std::string> environment;   // "NAME=value" entries, in order
  int input_fd = 0;                       // standard input (handle 0)
  int output_fd = 1;                      // standard output (handle 1)
  bool follow_links = true;               // false: symbolic links are never followed, as on hosts without openat2
  HostCalls* host_calls = nullptr;        // the host's file-system calls; null = this process's own
  // Hears each failure with where it came from (Problem::describe) just
  // before it becomes the call's DOS answer: for tests and diagnostics.
  std::function<void(const Problem&)> problem_observer;
};

// The configuration of this process: its arguments and environment.
PosixDosConfig process_config(int argc, char** argv);

// Builds the layer for one run. On an invalid configuration (KORMIX_DRIVES
// malformed, a root that is not a directory, a start directory no root holds)
// returns null and sets error to the one line to print on standard error.
std::unique_ptr<DosServices> make_posix_dos(const PosixDosConfig& config, std::string& error);

}  // namespace kormix::platform
