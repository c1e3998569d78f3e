// The real MS-DOS services layer over POSIX.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dos_services.h"

namespace kormix::platform {

struct PosixDosConfig {
  std::string start_directory;            // host path of the start directory; empty = getcwd()
  std::vector<std::string> arguments;     // the program's arguments (argv[1] onwards)
  std::vector<std::string> environment;   // "NAME=value" entries, in order
  int input_fd = 0;                       // standard input (handle 0)
  int output_fd = 1;                      // standard output (handle 1)
  bool follow_links = true;               // false: symbolic links are never followed, as on hosts without openat2
};

// The configuration of this process: its arguments and environment.
PosixDosConfig process_config(int argc, char** argv);

// Builds the layer for one run. On an invalid configuration (KORMIX_DRIVES
// malformed, a root that is not a directory, a start directory no root holds)
// returns null and sets error to the one line to print on standard error.
std::unique_ptr<DosServices> make_posix_dos(const PosixDosConfig& config, std::string& error);

}  // namespace kormix::platform
