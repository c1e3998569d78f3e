/*
 * Runs a program in a child process with its standard handles on a pseudo-terminal, pipes or
 * files, plays scripted input and signals to it, and collects what it wrote and how it ended.
 * run_program prepares the handles, forks, and learns through a report pipe whether the exec
 * succeeded. One loop then drains the outputs, feeds input, advances the steps and checks for the
 * end or the timeout. Descriptors the loop reads or feeds through a pipe must be non-blocking,
 * since a single blocked call would stall all of these.
 */
#include "pty_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace kormix::testing {
namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there without blocking; false once the source has ended.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // end of file, or EIO from a terminal nobody holds any more
  }
}

// Compares field by field, because a memcmp of the whole structure would also take in padding.
bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Leaves with _exit, so the copy of the test process does not flush inherited stdio buffers or run
// its exit handlers.
[[noreturn]] void report_start_failure(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  _exit(127);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void start_child(const RunOptions& options, int stdin_fd, int stdout_fd, int stderr_fd,
                              const char* terminal_name, int report_fd, char* const* argv, char* const* envp) {
  auto fail = [report_fd](int error) { report_start_failure(report_fd, error); };
  // A session of its own, with the terminal (if any) as its controlling
  // one, as an interactive shell would start it.
  setsid();
  if (terminal_name) {
    int tty = ::open(terminal_name, O_RDWR);
    if (tty < 0) fail(errno);
    ioctl(tty, TIOCSCTTY, 0);
    ::close(tty);
  }
  // Comes before execve, so a relative program path is resolved from this directory.
  if (::chdir(options.directory.c_str()) != 0) fail(errno);
  if (dup2(stdin_fd, 0) < 0 || dup2(stdout_fd, 1) < 0 || dup2(stderr_fd, 2) < 0) fail(errno);
  // Must follow the dup2 calls, which still need the original descriptors. The report pipe stays
  // open for a failing execve; its close-on-exec flag shuts it when execve succeeds.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != report_fd) ::close(fd);
  }
  // Signals as a freshly started shell command gets them.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals and the signal mask survive an exec, so both are reset here. The calls for
  // SIGKILL and SIGSTOP just fail.
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(options.program.c_str(), argv, envp);
  report_start_failure(report_fd, errno);
}

}  // namespace

// Inherited entries are dropped when their name is in remove or is set anew by entries, so a name
// is not left with two values. With "A=1" inherited and "A=2" given, only "A=2" remains. The new
// entries are not filtered by remove.
std::vector<std::string> environment_with(const std::vector<std::string>& entries,
                                          const std::vector<std::string>& remove) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = name_of(entry);
    bool dropped = false;
    for (const std::string& r : remove) dropped |= r == name;
    for (const std::string& n : entries) dropped |= name_of(n) == name;
    if (!dropped) result.push_back(entry);
  }
  result.insert(result.end(), entries.begin(), entries.end());
  return result;
}

RunResult run_program(const RunOptions& options) {
  RunResult result;
  bool uses_terminal = options.input == Input::Terminal || options.output == Output::Terminal;

  int master = -1;
  int slave = -1;
  std::string terminal_name;
  termios before{};
  if (uses_terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      result.failure = "no pseudo-terminal";
      close_fd(master);
      return result;
    }
    terminal_name = ptsname(master);
    // This side keeps the slave open for the whole run, so its settings can be read while the
    // program waits for a key and compared after it has ended. O_NOCTTY keeps it from becoming the
    // test process's controlling terminal.
    slave = ::open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
    // Output bytes pass unchanged (no LF to CR LF), so tests compare exactly
    // what the program wrote; input keeps the usual line discipline.
    termios settings{};
    tcgetattr(slave, &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &settings);
    // Taken after OPOST is cleared, so the final comparison shows only what the program changed.
    tcgetattr(slave, &before);
  }

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  if (pipe(err_pipe) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    result.failure = "no pipe";
    return result;
  }
  int child_in = -1;
  int child_out = -1;
  switch (options.input) {
    case Input::Terminal: child_in = slave; break;
    case Input::Pipe:
      if (pipe(in_pipe) != 0) return result;
      child_in = in_pipe[0];
      break;
    case Input::File: child_in = ::open(options.input_data.c_str(), O_RDONLY); break;
    case Input::Null: child_in = ::open("/dev/null", O_RDONLY); break;
  }
  switch (options.output) {
    case Output::Terminal: child_out = slave; break;
    case Output::Pipe:
      if (pipe(out_pipe) != 0) return result;
      child_out = out_pipe[1];
      break;
    case Output::File: child_out = ::open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666); break;
  }
  if (child_in < 0 || child_out < 0) {
    result.failure = std::string("cannot open the standard handles: ") + strerror(errno);
    return result;
  }

  std::vector<std::string> argv_text;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name;
  // "/a/prog" gives "prog".
  argv_text.push_back(options.program.substr(options.program.rfind('/') + 1));
  argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // The pointers go into argv_text, which must not grow after this point: moving the strings would
  // leave them dangling.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.environment;
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    start_child(options, child_in, child_out, err_pipe[1], uses_terminal ? terminal_name.c_str() : nullptr,
                report[1], argv.data(), envp.data());
  }
  // The read below ends only when no write end is left, so this copy must be closed first.
  close_fd(report[1]);
  if (options.input != Input::Terminal) ::close(child_in);
  if (options.output != Output::Terminal) ::close(child_out);
  close_fd(err_pipe[1]);
  // These ends were closed above through child_in and child_out; -1 marks them as gone.
  in_pipe[0] = -1;
  out_pipe[1] = -1;
  if (pid < 0) {
    result.failure = "fork failed";
    return result;
  }
  int start_error = 0;
  // Waits until the child has either started the program, which closes the pipe and yields 0
  // bytes, or sent a whole errno value. After a failure the loop still runs and collects the
  // child's exit code 127.
  if (::read(report[0], &start_error, sizeof start_error) == sizeof start_error) {
    result.failure = std::string("cannot start ") + options.program + ": " + strerror(start_error);
  }
  close_fd(report[0]);

  int input_fd = options.input == Input::Terminal ? master : in_pipe[1];
  if (in_pipe[1] >= 0) {
    signal(SIGPIPE, SIG_IGN);  // the program may end without reading its input
    // A blocking write of more than the pipe holds could deadlock with a program that is itself
    // blocked on output nobody is reading.
    set_nonblocking(in_pipe[1]);
  }
  if (master >= 0) set_nonblocking(master);
  if (out_pipe[0] >= 0) set_nonblocking(out_pipe[0]);
  set_nonblocking(err_pipe[0]);

  std::string pending_input = options.input == Input::Pipe ? options.input_data : std::string();
  // When output goes elsewhere but input is the terminal, echoed text is kept apart in terminal.
  std::string* shown = options.output == Output::Terminal ? &result.output : &result.terminal;
  std::string* piped = &result.output;
  // Each text awaited is sought after the previous match. With output "A> ok A> " and two steps
  // waiting for "A> ", the first matches at 0 and moves this to 3, the second matches at 6.
  std::size_t search_from = 0;
  std::size_t step = 0;
  Clock::time_point next_repeat{};
  auto deadline = Clock::now() + options.timeout;
  bool ended = false;
  int status = 0;

  auto step_ready = [&](const Step& s) {
    if (!s.wait_for.empty()) {
      std::size_t at = result.output.find(s.wait_for, search_from);
      if (at == std::string::npos) return false;
    }
    if (s.wait_for_key_wait && slave >= 0) {
      termios now{};
      tcgetattr(slave, &now);
      // Either flag still set means the terminal is in line or echo mode, so the program is not
      // yet reading single keys.
      if (now.c_lflag & (ECHO | ICANON)) return false;
    }
    return true;
  };

  while (!ended) {
    pollfd fds[3];
    nfds_t count = 0;
    if (master >= 0) fds[count++] = {master, POLLIN, 0};
    if (out_pipe[0] >= 0) fds[count++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[count++] = {err_pipe[0], POLLIN, 0};
    // The 10 ms limit keeps the steps, the exit check and the deadline moving while the program is
    // silent.
    poll(fds, count, 10);
    if (master >= 0) drain(master, *shown);
    // A finished pipe must leave the poll set, or poll would return at once on every pass.
    if (out_pipe[0] >= 0 && !drain(out_pipe[0], *piped)) close_fd(out_pipe[0]);
    if (err_pipe[0] >= 0 && !drain(err_pipe[0], result.error)) close_fd(err_pipe[0]);

    if (!pending_input.empty() && in_pipe[1] >= 0) {
      ssize_t n = ::write(in_pipe[1], pending_input.data(), pending_input.size());
      if (n > 0) pending_input.erase(0, static_cast<std::size_t>(n));
      // Nobody will read the rest; dropping it lets the pipe be closed below. On EAGAIN the data
      // stays for the next pass.
      if (n < 0 && errno == EPIPE) pending_input.clear();
    }

    while (step < options.steps.size() && step_ready(options.steps[step])) {
      const Step& s = options.steps[step];
      // A repeating step never advances: it sends at once, then about every 100 ms until the
      // program ends or times out, so steps after it are not reached.
      if (s.repeat) {
        if (Clock::now() >= next_repeat) {
          if (!s.send.empty() && input_fd >= 0) (void)!::write(input_fd, s.send.data(), s.send.size());
          if (s.signal) kill(pid, s.signal);
          next_repeat = Clock::now() + std::chrono::milliseconds(100);
          result.steps_done = static_cast<int>(step) + 1;
        }
        break;
      }
      // Finds the same match step_ready just saw, since output has not changed in between, and
      // moves past it.
      if (!s.wait_for.empty()) search_from = result.output.find(s.wait_for, search_from) + s.wait_for.size();
      if (!s.send.empty() && input_fd >= 0) (void)!::write(input_fd, s.send.data(), s.send.size());
      if (s.signal) kill(pid, s.signal);
      ++step;
      result.steps_done = static_cast<int>(step);
    }
    // The input pipe ends once its data and every step are through.
    if (in_pipe[1] >= 0 && pending_input.empty() && step >= options.steps.size()) close_fd(in_pipe[1]);

    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ended = true;
    } else if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, which also fills status for the evaluation below.
      waitpid(pid, &status, 0);
      result.timed_out = true;
      ended = true;
    }
  }
  // What the program wrote just before it ended.
  if (master >= 0) drain(master, *shown);
  if (out_pipe[0] >= 0) {
    set_nonblocking(out_pipe[0]);
    drain(out_pipe[0], *piped);
  }
  if (err_pipe[0] >= 0) drain(err_pipe[0], result.error);

  if (WIFEXITED(status)) {
    // A program may exit by itself between the deadline check and the kill; it still counts as
    // timed out, not as exited.
    result.exited = !result.timed_out;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (slave >= 0) {
    termios after{};
    tcgetattr(slave, &after);
    result.terminal_restored = same_settings(before, after);
  }
  close_fd(in_pipe[1]);
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);
  close_fd(slave);
  close_fd(master);
  return result;
}

}  // namespace kormix::testing
