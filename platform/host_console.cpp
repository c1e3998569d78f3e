#include "platform/host_console.h"

#include <errno.h>
#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace kormix::platform {
namespace {

// Written only by the handlers, read by the layer: the first termination
// signal of the run, or 0; during a key wait, the break signal that ended it.
volatile sig_atomic_t g_pending_termination = 0;
volatile sig_atomic_t g_wait_signal = 0;

extern "C" void note_termination(int signal_number) {
  if (g_pending_termination == 0) g_pending_termination = signal_number;
}

extern "C" void note_wait_signal(int signal_number) {
  if (g_wait_signal == 0) g_wait_signal = signal_number;
}

// No SA_RESTART: a termination signal must be able to end a console write
// that blocks on a stalled reader. The layer's other calls retry EINTR.
void set_disposition(int signal_number, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal_number, &action, previous);
}

bool is_ignored(int signal_number) {
  struct sigaction current {};
  sigaction(signal_number, nullptr, &current);
  return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
}

bool is_default(int signal_number) {
  struct sigaction current {};
  sigaction(signal_number, nullptr, &current);
  return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
}

}  // namespace

HostConsole::HostConsole(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {
  g_pending_termination = 0;
  g_wait_signal = 0;
  set_disposition(SIGPIPE, SIG_IGN, &saved_pipe_);
  // A file-size limit must not kill the run in the middle of its record:
  // the write that reaches it comes back short, as on a full disk.
  set_disposition(SIGXFSZ, SIG_IGN, &saved_file_size_);
  sigaction(SIGINT, nullptr, &saved_interrupt_);
  sigaction(SIGQUIT, nullptr, &saved_quit_);
  // A signal the user had ignored (nohup) must stay ignored: watching it
  // would turn a hang-up the user asked to survive into the end of the run.
  sigaction(SIGTERM, nullptr, &saved_terminate_);
  if (!is_ignored(SIGTERM)) set_disposition(SIGTERM, note_termination, nullptr);
  sigaction(SIGHUP, nullptr, &saved_hangup_);
  if (!is_ignored(SIGHUP)) set_disposition(SIGHUP, note_termination, nullptr);
}

HostConsole::~HostConsole() { restore_dispositions(); }

void HostConsole::restore_dispositions() {
  if (restored_) return;
  restored_ = true;
  sigaction(SIGINT, &saved_interrupt_, nullptr);
  sigaction(SIGQUIT, &saved_quit_, nullptr);
  sigaction(SIGTERM, &saved_terminate_, nullptr);
  sigaction(SIGHUP, &saved_hangup_, nullptr);
  sigaction(SIGPIPE, &saved_pipe_, nullptr);
  sigaction(SIGXFSZ, &saved_file_size_, nullptr);
}

void HostConsole::write_byte(uint8_t byte) {
  if (output_stalled_) return;
  // With a termination pending, no new signal would interrupt a write that
  // blocks: write only what the output takes at once.
  if (g_pending_termination != 0) {
    // The output now bends to the termination: the run ends by it.
    noticed_termination_ = g_pending_termination;
    pollfd ready{output_fd_, POLLOUT, 0};
    if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) {
      output_stalled_ = true;
      return;
    }
  }
  for (;;) {
    ssize_t written = ::write(output_fd_, &byte, 1);
    if (written >= 0 || errno != EINTR) return;
    // A write blocked on a stalled reader and interrupted by a termination
    // signal: the rest of the output is lost, so that the run can end by
    // that signal instead of blocking again on the next byte.
    if (g_pending_termination != 0) {
      noticed_termination_ = g_pending_termination;
      output_stalled_ = true;
      return;
    }
  }
}

uint8_t HostConsole::flush_and_read_key() {
  if (g_pending_termination != 0) end_by_pending_termination();

  // Block the signals that may end the wait, so that none slips in between
  // the last check and the wait; pselect lets them in atomically.
  sigset_t wait_signals;
  sigset_t previous_mask;
  sigemptyset(&wait_signals);
  for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&wait_signals, s);
  sigprocmask(SIG_BLOCK, &wait_signals, &previous_mask);

  // Break signals with their default action would kill the process with
  // the terminal still raw; catch them for the wait and re-raise after.
  g_wait_signal = 0;
  struct sigaction interrupt_before {};
  struct sigaction quit_before {};
  bool catch_interrupt = is_default(SIGINT);
  bool catch_quit = is_default(SIGQUIT);
  if (catch_interrupt) set_disposition(SIGINT, note_wait_signal, &interrupt_before);
  if (catch_quit) set_disposition(SIGQUIT, note_wait_signal, &quit_before);

  termios saved{};
  bool terminal = tcgetattr(input_fd_, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    // Every key ends the wait and reads as DOS reads it: Enter as 0Dh, and
    // Ctrl-S, Ctrl-Q and Ctrl-V as keys rather than terminal controls.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(input_fd_, TCSANOW, &raw);
    // After the switch, so a key typed while it happened is discarded too.
    tcflush(input_fd_, TCIFLUSH);
  }

  uint8_t key = 0;
  while (g_pending_termination == 0 && g_wait_signal == 0) {
    // An fd_set cannot hold a descriptor that high; such an input is read
    // directly (the signals then wait until the read ends).
    if (input_fd_ < FD_SETSIZE) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(input_fd_, &readable);
      int ready = pselect(input_fd_ + 1, &readable, nullptr, nullptr, nullptr, &previous_mask);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
    }
    ssize_t got = ::read(input_fd_, &key, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) key = 0;
    break;
  }

  if (terminal) tcsetattr(input_fd_, TCSANOW, &saved);
  if (catch_interrupt) sigaction(SIGINT, &interrupt_before, nullptr);
  if (catch_quit) sigaction(SIGQUIT, &quit_before, nullptr);
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);

  if (g_pending_termination != 0) end_by_pending_termination();
  if (g_wait_signal != 0) end_by_signal(g_wait_signal);
  return key;
}

bool HostConsole::break_checking() const { return break_checking_; }

void HostConsole::set_break_checking(bool on) {
  break_checking_ = on;
  if (on) {
    sigaction(SIGINT, &saved_interrupt_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
  } else {
    set_disposition(SIGINT, SIG_IGN, nullptr);
    set_disposition(SIGQUIT, SIG_IGN, nullptr);
  }
}

int HostConsole::pending_termination() {
  if (g_pending_termination != 0) noticed_termination_ = g_pending_termination;
  return g_pending_termination;
}

void HostConsole::end_by_pending_termination() {
  noticed_termination_ = g_pending_termination;
  terminate(0);
}

void HostConsole::terminate(uint8_t exit_code) {
  const int signal_number = noticed_termination_;
  if (signal_number == 0) {
    // The run is over: a signal from now on would only report a finished
    // run as a killed one (with its list already gone, say). Blocked, it
    // dies with the process.
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&ending, s);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
  }
  restore_dispositions();
  if (signal_number != 0) end_by_signal(signal_number);
  // exit, not _exit: the product writes through descriptors only, so there
  // is no stdio buffer whose flush could block or fail, and the atexit work
  // of the tool chain (sanitizer leak checks, coverage) still runs. This is
  // never called from a signal handler.
  std::exit(exit_code);
}

void HostConsole::end_by_signal(int signal_number) {
  restore_dispositions();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  // Only reached if the signal's default action does not end a process.
  _exit(128 + signal_number);
}

bool HostConsole::is_terminal(int fd) { return isatty(fd) == 1; }

}  // namespace kormix::platform
