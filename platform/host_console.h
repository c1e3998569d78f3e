// The console, the break keys and the termination signals of one run.
//
// Constructed when the run's layer is made; the destructor puts back every
// signal disposition and terminal setting it changed.
#pragma once

#include <cstdint>

namespace kormix::platform {

class HostConsole {
 public:
  // Ignores SIGPIPE for the run and starts watching SIGTERM and SIGHUP.
  HostConsole(int input_fd, int output_fd);
  ~HostConsole();
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  // 06h: one byte to the output; a failed write is lost without notice.
  void write_byte(uint8_t byte);
  // 0Ch/07h: discard typed-ahead input, read one byte with echo, canonical
  // mode and signal keys off; the terminal is restored exactly, also when a
  // signal ends the wait. End of input reads as 0.
  uint8_t flush_and_read_key();
  // 33h: off = SIGINT and SIGQUIT ignored; on = the dispositions found at start.
  bool break_checking() const;
  void set_break_checking(bool on);
  // The SIGTERM or SIGHUP received during the run, or 0.
  int pending_termination() const;
  // Ends the process: by the pending termination signal if there is one,
  // else with exit_code. Dispositions are put back first.
  [[noreturn]] void terminate(uint8_t exit_code);

  // Whether a descriptor is a terminal (for the console bits of 4400h).
  static bool is_terminal(int fd);
};

}  // namespace kormix::platform
