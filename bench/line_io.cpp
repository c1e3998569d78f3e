// Reads a list of names with at_end_of_file and read_line and writes every
// name back with write_line, as the sweep reads Files.lst and writes
// filekill.lst; prints the names per second.
//
// usage: bench_line_io DIRECTORY INPUT OUTPUT   (the names relative to DIRECTORY)
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/posix_dos.h"
#include "runtime/files/channels.h"
#include "runtime/files/text_lines.h"
#include "runtime/program/run_scope.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"
#include "runtime/support/strings.h"

int main(int argc, char** argv) {
  using namespace kormix;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIRECTORY INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  platform::PosixDosConfig config;
  config.start_directory = argv[1];
  std::string error;
  std::unique_ptr<platform::DosServices> dos = platform::make_posix_dos(config, error);
  if (!dos) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  runtime::RunTimeScope scope(*dos);
  runtime::StringConstant input(argv[2]);
  runtime::StringConstant output(argv[3]);
  runtime::StringConstant prompt("");
  runtime::StringDescriptor line;
  long names = 0;
  auto start = std::chrono::steady_clock::now();
  try {
    runtime::open_channel(input, 1, -1, runtime::OpenMode::Input);
    runtime::open_channel(output, 2, -1, runtime::OpenMode::Output);
    while (runtime::at_end_of_file(1) == 0) {
      runtime::read_line(1, prompt, 1, line);
      runtime::write_line(2, line);
      ++names;
    }
    runtime::close_all_channels();
  } catch (const runtime::RunTimeErrorRaised& raised) {
    std::fprintf(stderr, "run-time error %u after %ld names\n", raised.code, names);
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  runtime::clear_string(line);
  std::printf("kormix line I/O: %ld names in %.3f s, %.0f names/s\n", names, seconds, names / seconds);
  return 0;
}
