#include "platform/host_console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace kormix::platform {
namespace {

using namespace std::chrono_literals;

// Runs body in a child process (dispositions and terminal modes are
// process-wide, and some cases end the process) and returns its wait status.
// body's result is the child's exit code. A child that hangs is ended.
int run_in_child(const std::function<int()>& body, const std::function<void(pid_t)>& parent = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a child stuck in a wait ends by SIGALRM, and the test fails
    _exit(body());
  }
  if (parent) parent(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool killed_by(int status, int signal_number) { return WIFSIGNALED(status) && WTERMSIG(status) == signal_number; }

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// A pseudo-terminal: the child uses the slave as its console, the test
// types on the master and reads what the terminal shows.
struct Pty {
  int master = -1;
  int slave = -1;
  termios original{};

  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    tcgetattr(slave, &original);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool ok() const { return master >= 0 && slave >= 0; }

  void type(const std::string& keys) const { (void)!write(master, keys.data(), keys.size()); }
  termios settings() const {
    termios now{};
    tcgetattr(slave, &now);
    return now;
  }
  // Waits until the child has switched echo off (its key wait has begun).
  bool wait_for_raw_mode() const {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (!(settings().c_lflag & ECHO)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // What the terminal shows until it has shown count bytes (or 5 s pass).
  std::string shown_at_least(std::size_t count) const {
    std::string text;
    for (auto end = std::chrono::steady_clock::now() + 5s; text.size() < count && std::chrono::steady_clock::now() < end;)
      text += shown();
    return text;
  }
  // Everything the terminal has shown so far.
  std::string shown() const {
    std::string text;
    char buffer[256];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) break;
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
};

// Types key once the child waits for it, and again every second until the
// child is gone: a copy that lands before the child's flush of typed-ahead
// input is discarded with it. Returns how many copies were typed.
// A child that never ends is killed, so that no test hangs.
int keep_typing(const Pty& pty, pid_t child, const std::string& key) {
  if (!pty.wait_for_raw_mode()) {
    kill(child, SIGKILL);
    return 0;
  }
  std::this_thread::sleep_for(50ms);
  int typed = 0;
  for (int tick = 0; tick < 500; ++tick) {
    if (tick % 50 == 0) {
      pty.type(key);
      ++typed;
    }
    std::this_thread::sleep_for(20ms);
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
      return typed;
  }
  kill(child, SIGKILL);
  return typed;
}

TEST(HostConsoleTest, WriteByteSendsEachByteAndSurvivesAClosedPipe) {
  int status = run_in_child([] {
    int out[2];
    if (pipe(out) != 0) return 10;
    {
      HostConsole console(0, out[1]);
      for (char c : std::string("\r\nOK")) console.write_byte(static_cast<uint8_t>(c));
      char got[8] = {};
      if (read(out[0], got, sizeof got) != 4 || std::string(got, 4) != "\r\nOK") return 11;
      close(out[0]);
      console.write_byte('x');  // no reader: lost, and no SIGPIPE
    }
    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    return after.sa_handler == SIG_DFL ? 0 : 12;
  });
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
}

// A pipe whose reader never reads, filled up: the next write blocks.
int stalled_pipe(int& reader) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  char block[4096] = {};
  while (write(fds[1], block, sizeof block) > 0) {
  }
  while (write(fds[1], block, 1) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  reader = fds[0];
  return fds[1];
}

TEST(HostConsoleTest, TerminationEndsTheRunEvenWhileTheOutputIsStalled) {
  struct Case {
    const char* what;
    bool signal_before_the_write;
  };
  for (Case c : {Case{"signal while the write blocks", false}, Case{"signal before the write", true}}) {
    SCOPED_TRACE(c.what);
    int status = run_in_child(
        [&]() -> int {
          int reader = -1;
          int writer = stalled_pipe(reader);
          HostConsole console(0, writer);
          if (c.signal_before_the_write) raise(SIGTERM);
          for (char byte : std::string("\r\nFile not found")) console.write_byte(static_cast<uint8_t>(byte));
          console.terminate(0);
        },
        [&](pid_t child) {
          if (!c.signal_before_the_write) {
            std::this_thread::sleep_for(200ms);
            kill(child, SIGTERM);
          }
        });
    EXPECT_TRUE(killed_by(status, SIGTERM)) << describe(status);
  }
}

TEST(HostConsoleTest, KeyIsReadWithoutEchoAndTheTerminalComesBackExactly) {
  struct Case {
    const char* what;
    std::string key;
    int expected;
  };
  const Case cases[] = {
      {"a letter", "k", 'k'},
      {"Ctrl-C is only a key", "\x03", 0x03},
      {"Ctrl-\\ is only a key", "\x1c", 0x1c},
      {"Enter reads as carriage return", "\r", 0x0D},
      {"Ctrl-S is no flow control", "\x13", 0x13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // Typed ahead, on a line not yet ended: must be discarded. The terminal
    // takes input in asynchronously; its echo shows it has arrived.
    pty.type("zz");
    ASSERT_EQ(pty.shown_at_least(2), "zz");
    int typed = 0;
    int status = run_in_child(
        [&] {
          termios before{};
          tcgetattr(pty.slave, &before);
          HostConsole console(pty.slave, pty.slave);
          uint8_t key = console.flush_and_read_key();
          termios after{};
          tcgetattr(pty.slave, &after);
          if (!same_settings(before, after)) return 100;
          return static_cast<int>(key);
        },
        [&](pid_t child) { typed = keep_typing(pty, child, c.key); });
    EXPECT_TRUE(exited_with(status, c.expected)) << describe(status);
    EXPECT_TRUE(same_settings(pty.settings(), pty.original));
    // A second copy may arrive after the terminal is restored, and echo.
    if (typed == 1) {
      EXPECT_EQ(pty.shown(), "") << "the key was echoed";
    }
  }
}

TEST(HostConsoleTest, InputThatIsNoTerminalGivesOneByteOrZeroAtItsEnd) {
  struct Case {
    const char* what;
    std::string data;
    int expected;
  };
  const Case cases[] = {
      {"a byte waiting", "QR", 'Q'},
      {"end of input", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = run_in_child([&] {
      int in[2];
      if (pipe(in) != 0) return 200;
      (void)!write(in[1], c.data.data(), c.data.size());
      close(in[1]);
      int devnull = open("/dev/null", O_WRONLY);
      HostConsole console(in[0], devnull);
      return static_cast<int>(console.flush_and_read_key());
    });
    EXPECT_TRUE(exited_with(status, c.expected)) << describe(status);
  }
}

TEST(HostConsoleTest, BreakKeysAreIgnoredWhileCheckingIsOffAndPutBackAfter) {
  int status = run_in_child([] {
    signal(SIGQUIT, SIG_IGN);  // a setting of the user's own, to be kept
    int devnull = open("/dev/null", O_RDWR);
    {
      HostConsole console(devnull, devnull);
      if (!console.break_checking()) return 1;
      console.set_break_checking(false);
      if (console.break_checking()) return 2;
      struct sigaction now {};
      sigaction(SIGINT, nullptr, &now);
      if (now.sa_handler != SIG_IGN) return 3;
      raise(SIGINT);
      raise(SIGQUIT);
      console.set_break_checking(true);
      sigaction(SIGINT, nullptr, &now);
      if (now.sa_handler != SIG_DFL) return 4;
      console.set_break_checking(false);
    }
    struct sigaction interrupt {};
    struct sigaction quit {};
    sigaction(SIGINT, nullptr, &interrupt);
    sigaction(SIGQUIT, nullptr, &quit);
    if (interrupt.sa_handler != SIG_DFL) return 5;
    if (quit.sa_handler != SIG_IGN) return 6;
    return 0;
  });
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
}

// A termination signal ends the process at terminate once the program has
// taken notice of it; one that came after the program's last look came when
// the run's work was done, and the run ends with its code.
TEST(HostConsoleTest, TerminationSignalIsPendingAndEndsTheProcessAtTerminate) {
  struct Case {
    int signal_number;
    bool noticed;
  };
  for (Case c : {Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGTERM, false}, Case{SIGHUP, false}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal_number)) + (c.noticed ? ", noticed" : ", after the last look"));
    int status = run_in_child([&] {
      int devnull = open("/dev/null", O_RDWR);
      HostConsole console(devnull, devnull);
      if (console.pending_termination() != 0) return 1;
      raise(c.signal_number);
      if (c.noticed && console.pending_termination() != c.signal_number) return 2;
      console.terminate(3);
    });
    if (c.noticed) {
      EXPECT_TRUE(killed_by(status, c.signal_number)) << describe(status);
    } else {
      EXPECT_TRUE(exited_with(status, 3)) << describe(status);
    }
  }
}

TEST(HostConsoleTest, TerminateWithoutASignalExitsWithTheCode) {
  int status = run_in_child([]() -> int {
    int devnull = open("/dev/null", O_RDWR);
    HostConsole console(devnull, devnull);
    console.terminate(7);
  });
  EXPECT_TRUE(exited_with(status, 7)) << describe(status);
}

TEST(HostConsoleTest, HangUpIgnoredAtStartStaysIgnored) {
  int status = run_in_child([] {
    signal(SIGHUP, SIG_IGN);  // as under nohup
    int devnull = open("/dev/null", O_RDWR);
    HostConsole console(devnull, devnull);
    raise(SIGHUP);
    if (console.pending_termination() != 0) return 1;
    console.terminate(0);
  });
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
}

TEST(HostConsoleTest, SignalDuringTheKeyWaitRestoresTheTerminalFirst) {
  struct Case {
    const char* what;
    int signal_number;
    bool break_checking;
    int expected_signal;  // 0: the signal is ignored and the key ends the wait
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false, SIGTERM},
      {"SIGHUP", SIGHUP, false, SIGHUP},
      {"SIGINT with break checking on", SIGINT, true, SIGINT},
      {"SIGINT with break checking off", SIGINT, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int status = run_in_child(
        [&] {
          HostConsole console(pty.slave, pty.slave);
          console.set_break_checking(c.break_checking);
          return static_cast<int>(console.flush_and_read_key());
        },
        [&](pid_t child) {
          if (!pty.wait_for_raw_mode()) {
            ADD_FAILURE() << "the key wait did not begin";
            kill(child, SIGKILL);
            return;
          }
          kill(child, c.signal_number);
          if (c.expected_signal == 0) {
            EXPECT_GE(keep_typing(pty, child, "k"), 1);
          }
        });
    if (c.expected_signal != 0) {
      EXPECT_TRUE(killed_by(status, c.expected_signal)) << describe(status);
    } else {
      EXPECT_TRUE(exited_with(status, 'k')) << describe(status);
    }
    EXPECT_TRUE(same_settings(pty.settings(), pty.original));
  }
}

TEST(HostConsoleTest, TerminationPendingBeforeTheWaitDoesNotWaitForAKey) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int status = run_in_child([&] {
    HostConsole console(pty.slave, pty.slave);
    raise(SIGTERM);
    return static_cast<int>(console.flush_and_read_key());
  });
  EXPECT_TRUE(killed_by(status, SIGTERM)) << describe(status);
  EXPECT_TRUE(same_settings(pty.settings(), pty.original));
}

TEST(HostConsoleTest, IsTerminalTellsAPtyFromAPipe) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(HostConsole::is_terminal(pty.slave));
  EXPECT_FALSE(HostConsole::is_terminal(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kormix::platform
