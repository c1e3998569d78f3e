// Name resolution through the DOS services layer: N names looked up in a
// directory of N host entries.
//
// usage: bench_resolve_names make DIR N lower|mixed   creates the entries
//        bench_resolve_names resolve DIR N lower|mixed  resolves every name once
//
// "lower" entries are spelled "f0000001.txt" (found by the second rule, one
// fstatat after the first rule's miss); "mixed" entries are "F0000001.Txt"
// (found through the directory index). resolve prints the seconds taken.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix_dos.h"

namespace {

std::string host_name(long i, bool mixed) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, mixed ? "F%07ld.Txt" : "f%07ld.txt", i);
  return buffer;
}

int make(const std::string& dir, long n, bool mixed) {
  for (long i = 0; i < n; ++i) {
    int fd = ::open((dir + "/" + host_name(i, mixed)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("create");
      return 1;
    }
    ::close(fd);
  }
  return 0;
}

int resolve(const std::string& dir, long n) {
  kormix::platform::PosixDosConfig config;
  config.start_directory = dir;
  std::string error;
  auto dos = kormix::platform::make_posix_dos(config, error);
  if (!dos) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  long failures = 0;
  char name[32];
  for (long i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "C:\\F%07ld.TXT", i);
    if (!dos->file_identity(name).ok()) ++failures;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures != 0) {
    std::fprintf(stderr, "bench: %ld names did not resolve\n", failures);
    return 1;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s make|resolve DIR N lower|mixed\n", argv[0]);
    return 2;
  }
  std::string command = argv[1];
  std::string dir = argv[2];
  long n = std::strtol(argv[3], nullptr, 10);
  bool mixed = std::string(argv[4]) == "mixed";
  if (command == "make") return make(dir, n, mixed);
  if (command == "resolve") return resolve(dir, n);
  std::fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
