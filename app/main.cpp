/*
 * Builds the DOS services over POSIX, starts the cleanup module on them and ends with its code, or
 * returns 2 without services.
 */
#include <cstdio>
#include <string>

#include "app/cleanup.h"
#include "platform/posix_dos.h"

int main(int argc, char** argv) {
  std::string error;
  auto dos = kormix::platform::make_posix_dos(kormix::platform::process_config(argc, argv), error);
  if (!dos) {
    std::fprintf(stderr, "kormix: %s\n", error.c_str());
    return 2;
  }
  int code = kormix::runtime::start_program(*dos, kormix::app::module_header());
  dos->terminate_process(static_cast<uint8_t>(code));
}
