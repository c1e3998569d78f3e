// Runs a piece of a test in a forked child (for limits, mounts and locks
// that must not touch the test process) and hands back what it reported.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kormix::platform::testing {

// The child's report: the text body returned, or "crashed"/"exit N".
inline std::string run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (...) {
      report = "exception";
    }
    ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "crashed";
  return out;
}

}  // namespace kormix::platform::testing
