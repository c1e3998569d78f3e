#include "app/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app/cleanup.h"
#include "platform/posix_dos.h"

namespace kormix::app {

namespace {

constexpr int kStartupFailed = 2;

// The start-up road: there is no layer to end the process, so it ends here.
// Written with write(2), which needs no memory whatever stdio would.
[[noreturn]] void fail_start(const char* what) {
  constexpr char kPrefix[] = "kormix: ";
  std::size_t length = std::strlen(what);
  ssize_t ignored = ::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  ignored = ::write(STDERR_FILENO, what, length);
  ignored = ::write(STDERR_FILENO, "\n", 1);
  static_cast<void>(ignored);
  std::exit(kStartupFailed);
}

}  // namespace

void run_process(int argc, char** argv, platform::HostCalls* host_calls) {
  std::unique_ptr<platform::DosServices> dos;
  try {
    platform::PosixDosConfig config = platform::process_config(argc, argv);
    config.host_calls = host_calls;
    std::string error;
    dos = platform::make_posix_dos(config, error);
    if (!dos) fail_start(error.c_str());
  } catch (const std::bad_alloc&) {
    fail_start("out of memory");
  }
  int code = 0;
  try {
    code = runtime::start_program(*dos, module_header());
  } catch (const std::bad_alloc&) {
    // Only before the run-time is up: from then on the program's report road
    // answers it.
    dos.reset();
    fail_start("out of memory");
  }
  dos->terminate_process(static_cast<uint8_t>(code));
  // The compiler does not carry [[noreturn]] through a virtual call.
  std::abort();
}

}  // namespace kormix::app
