// The console, the break keys and the termination signals of one run.
//
// Constructed when the run's layer is made; the destructor puts back every
// signal disposition and terminal setting it changed. One at a time per
// process (the signal handler reports to it).
#pragma once

#include <csignal>
#include <cstdint>

namespace kormix::platform {

class HostConsole {
 public:
  // Ignores SIGPIPE for the run and starts watching SIGTERM and SIGHUP
  // (either one that was ignored at start, as under nohup, stays ignored).
  HostConsole(int input_fd, int output_fd);
  ~HostConsole();
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  // 06h: one byte to the output; a failed write is lost without notice. Once
  // a termination signal has interrupted a blocked write, output is dropped.
  void write_byte(uint8_t byte);
  // 0Ch/07h: discard typed-ahead input, read one byte with echo, canonical
  // mode and signal keys off; the terminal is restored exactly, also when a
  // signal ends the wait. End of input reads as 0. A termination signal
  // pending at the start of the wait or arriving during it ends the process
  // by that signal (terminate) once the terminal is restored; so does a break
  // signal sent while break checking is on.
  uint8_t flush_and_read_key();
  // 33h: off = SIGINT and SIGQUIT ignored; on = the dispositions found at start.
  bool break_checking() const;
  void set_break_checking(bool on);
  // The SIGTERM or SIGHUP received during the run, or 0. A signal so
  // reported is one the program has taken notice of.
  int pending_termination();
  // Ends the process: by the termination signal the program took notice
  // of, if any, else with exit_code. One that arrived after the program's
  // last look came when its work was done and changes nothing: the run
  // ends with its code, and no signal can end it on the way out.
  // Dispositions are put back first.
  [[noreturn]] void terminate(uint8_t exit_code);

  // Whether a descriptor is a terminal (for the console bits of 4400h).
  static bool is_terminal(int fd);

 private:
  void restore_dispositions();
  [[noreturn]] void end_by_signal(int signal_number);
  // Ends the process by the pending termination signal (the key wait's end).
  [[noreturn]] void end_by_pending_termination();

  int input_fd_;
  int output_fd_;
  bool break_checking_ = true;
  bool restored_ = false;
  bool output_stalled_ = false;
  int noticed_termination_ = 0;
  struct sigaction saved_pipe_ {};
  struct sigaction saved_file_size_ {};
  struct sigaction saved_interrupt_ {};
  struct sigaction saved_quit_ {};
  struct sigaction saved_terminate_ {};
  struct sigaction saved_hangup_ {};
};

}  // namespace kormix::platform
