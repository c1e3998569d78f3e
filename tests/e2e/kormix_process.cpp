/*
 * Runs the kormix binary in a directory as a child process and collects what it wrote, how it
 * ended and how it left its terminal. Scratch directories are made, filled, inspected and removed
 * by the first half. run_kormix sets up terminal, pipes, files and delete watch before the fork,
 * then drives one poll loop that drains output, sends the signal or keys and enforces the timeout.
 * The parent has to drop its copies of the child's descriptors before that loop, or the end of the
 * streams would not show. The last functions turn captured bytes into a parsed report or printable
 * text.
 */
#include "e2e/kormix_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#ifndef KORMIX_BINARY
#error "KORMIX_BINARY must name the kormix binary"
#endif

namespace kormix::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kormix-e2e.XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer; path_ is
  // taken only afterwards, when the name is final.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Uses the error_code overloads throughout, since an exception leaving a destructor would end the
// test program.
TempDir::~TempDir() {
  std::error_code ignored;
  // A test may leave read-only files or directories behind; give the owner
  // write access back so that removal cannot fail on them.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // Links are skipped because fs::permissions follows them and would change a target that may
    // lie outside. A directory gets its access back before the iterator's next increment descends
    // into it.
    if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

// Creates missing parent directories and replaces an existing file. The name must be relative:
// joining an absolute one would discard path_.
void TempDir::write(std::string_view name, std::string_view bytes) const {
  fs::path target = path_ / name;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

void TempDir::make_dir(std::string_view name) const { fs::create_directories(path_ / name); }

std::optional<std::string> TempDir::read(std::string_view name) const {
  fs::path target = path_ / name;
  std::error_code ec;
  // symlink_status does not follow links, so a link gives nullopt even if its target is a regular
  // file, and a FIFO is not opened, which could block. An empty file gives an empty string, not
  // nullopt.
  if (!fs::is_regular_file(fs::symlink_status(target, ec))) return std::nullopt;
  std::ifstream in(target, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool TempDir::exists(std::string_view name) const {
  std::error_code ec;
  // Asks about the entry itself, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(path_ / name, ec));
}

std::vector<std::string> TempDir::listing() const {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    std::string name = entry.path().lexically_relative(path_).string();
    // Links are tested first because is_directory and is_regular_file follow them. A five-byte
    // file a.txt is listed as "a.txt 5", a directory as "sub/", a link as "name -> target".
    if (entry.is_symlink()) {
      entries.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_directory()) {
      entries.push_back(name + "/");
    } else if (entry.is_regular_file()) {
      entries.push_back(name + " " + std::to_string(entry.file_size()));
    } else {
      entries.push_back(name + " (special)");
    }
  }
  // Directory order is unspecified; sorting makes two listings comparable.
  std::sort(entries.begin(), entries.end());
  return entries;
}

namespace {

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, the second time perhaps hitting an unrelated file that had reused it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; false once the other side is gone for good.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    // The descriptor must be non-blocking: the loop reads until EAGAIN, and a blocking read would
    // hang there with the child still running.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // 0 = end of pipe; EIO = terminal slave closed
  }
}

std::vector<std::string> child_environment(const RunOptions& options) {
  // The environment is built from nothing, so the caller's own variables cannot influence a run;
  // the test's entries come last.
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin"};
  // Sanitizer builds need their settings; nothing else of ours is passed on.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  return env;
}

}  // namespace

// Throws when the setup before the fork fails. Failures in the child after the fork appear as exit
// code 127 instead.
RunResult run_kormix(const fs::path& directory, const RunOptions& options) {
  RunResult result;
  bool use_terminal = options.input == Stream::Terminal || options.output == Stream::Terminal;

  Fd master, slave;
  termios terminal_before{};
  if (use_terminal) {
    master.fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (master.fd < 0 || grantpt(master.fd) != 0 || unlockpt(master.fd) != 0)
      throw std::runtime_error("no pseudo-terminal");
    // O_NOCTTY keeps the terminal from becoming the test process's own; the child claims it after
    // setsid.
    slave.fd = ::open(ptsname(master.fd), O_RDWR | O_NOCTTY);
    if (slave.fd < 0) throw std::runtime_error("cannot open the terminal's slave side");
    // The bytes on the master side are then exactly the bytes the program
    // wrote (no CR added before LF), and typed keys are not echoed by the
    // terminal itself.
    termios mode{};
    tcgetattr(slave.fd, &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    tcsetattr(slave.fd, TCSANOW, &mode);
    // Saved after the changes above, so that the comparison at the end sees only what the program
    // altered.
    tcgetattr(slave.fd, &terminal_before);
  }

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  bool out_is_pipe = options.output == Stream::Pipe || options.output == Stream::Closed;
  if (out_is_pipe && pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);
  // With no reader left before the fork, the child's first write to standard output meets a broken
  // pipe.
  if (options.output == Stream::Closed) out_read.reset();

  Fd out_file;
  std::string out_file_name;
  if (options.output == Stream::File) {
    out_file_name = (fs::temp_directory_path() / "kormix-e2e-stdout.XXXXXX").string();
    out_file.fd = mkstemp(out_file_name.data());
    if (out_file.fd < 0) throw std::runtime_error("cannot create the output file");
  }

  // Standard input from a pipe (filled and closed at once: the program reads
  // no input except the exit prompt's key) or from a file.
  Fd in_read, in_file;
  std::string in_file_name;
  if (options.input == Stream::Pipe) {
    int in_pipe[2];
    if (pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    in_read.fd = in_pipe[0];
    // Closed at the end of this block, before the fork, so no write end survives and the child
    // reads end of file after the data.
    Fd in_write(in_pipe[1]);
    ssize_t ignored = ::write(in_write.fd, options.input_data.data(), options.input_data.size());
    (void)ignored;
  } else if (options.input == Stream::File) {
    in_file_name = (fs::temp_directory_path() / "kormix-e2e-stdin.XXXXXX").string();
    in_file.fd = mkstemp(in_file_name.data());
    if (in_file.fd < 0) throw std::runtime_error("cannot create the input file");
    ssize_t ignored = ::write(in_file.fd, options.input_data.data(), options.input_data.size());
    (void)ignored;
    // Parent and child share the file offset; without the rewind the child would start reading at
    // the end.
    lseek(in_file.fd, 0, SEEK_SET);
  }

  std::vector<std::string> args{"kormix"};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must not be changed or resized from here
  // until execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Watched before the child starts, so that its first delete is not missed.
  Fd deletes;
  if (options.signal_at_first_delete) {
    deletes.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (deletes.fd < 0 || inotify_add_watch(deletes.fd, directory.c_str(), IN_DELETE) < 0) {
      throw std::runtime_error("inotify failed");
    }
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (use_terminal) {
      // Only a session leader without a controlling terminal can acquire one, so setsid must come
      // before TIOCSCTTY.
      setsid();
      ioctl(slave.fd, TIOCSCTTY, 0);
    }
    int in = options.input == Stream::Terminal ? slave.fd
             : options.input == Stream::Pipe   ? in_read.fd
             : options.input == Stream::File   ? in_file.fd
                                               : ::open("/dev/null", O_RDONLY);
    int out = options.output == Stream::Terminal ? slave.fd
              : options.output == Stream::File   ? out_file.fd
                                                 : out_write.fd;
    dup2(in, 0);
    dup2(out, 1);
    dup2(err_write.fd, 2);
    // Drops the inherited copies of pipe ends, terminal and files, leaving the program just 0, 1
    // and 2.
    for (int fd = 3; fd < 256; ++fd) ::close(fd);
    if (chdir(directory.c_str()) != 0) _exit(127);
    // Ignored signals stay ignored across execve, so the defaults are restored whatever the test
    // runner had set. SIGXFSZ is what a write beyond the file size limit raises.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    if (options.file_size_limit) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = *options.file_size_limit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (options.descriptor_limit) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = *options.descriptor_limit;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    execve(KORMIX_BINARY, argv.data(), envp.data());
    _exit(127);
  }

  slave.reset();
  in_read.reset();
  in_file.reset();
  // The name can go at once: the child's open descriptor keeps the file's contents alive.
  if (!in_file_name.empty()) {
    std::error_code ignored;
    fs::remove(in_file_name, ignored);
  }
  // A pipe reports its end only when every write end is closed; a copy kept here would hold the
  // loop below until its final cutoff.
  out_write.reset();
  err_write.reset();
  out_file.reset();
  if (master.fd >= 0) set_nonblocking(master.fd);
  if (out_read.fd >= 0) set_nonblocking(out_read.fd);
  set_nonblocking(err_read.fd);

  const auto start = Clock::now();
  std::optional<Clock::time_point> prompt_seen;
  bool exited = false;
  int status = 0;
  bool master_open = master.fd >= 0, out_open = out_read.fd >= 0, err_open = true;
  auto next_key = Clock::now();
  bool signal_sent = false;
  // The moment from which signal_after counts: the start of the run, the first appearance of
  // signal_when in the output, or the first delete.
  std::optional<Clock::time_point> signal_from;
  if (options.signal_when.empty() && !options.signal_at_first_delete) signal_from = start;

  while (!exited || master_open || out_open || err_open) {
    pollfd fds[4];
    nfds_t n = 0;
    if (master_open) fds[n++] = {master.fd, POLLIN, 0};
    if (out_open) fds[n++] = {out_read.fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_read.fd, POLLIN, 0};
    if (deletes.fd >= 0) fds[n++] = {deletes.fd, POLLIN, 0};
    // The 10 ms limit keeps the exit check, timeout, signal and key timers going while the child
    // is silent. The poll results are not consulted, as the reads below do not block.
    poll(fds, n, 10);
    if (deletes.fd >= 0) {
      alignas(inotify_event) char events[4096];
      if (::read(deletes.fd, events, sizeof events) > 0) {
        signal_from = Clock::now();
        // Closing the watch makes the first delete the only one that counts.
        deletes.reset();
      }
    }
    if (master_open) master_open = drain(master.fd, result.output);
    if (out_open) out_open = drain(out_read.fd, result.output);
    if (err_open) err_open = drain(err_read.fd, result.errors);

    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    // Once the child is gone the terminal may still hold output; the master
    // reports EIO only when that is read, so keep draining until then.
    const auto now = Clock::now();
    if (!exited && now - start > options.timeout) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so status then holds SIGKILL unless it had ended on its own just
      // before.
      waitpid(pid, &status, 0);
      exited = true;
      result.timed_out = true;
    }
    // A surviving descendant could keep a stream open after the child's exit. With a timeout of 10
    // s the loop gives up 12 s after the start.
    if (exited && now - start > options.timeout + std::chrono::seconds(2)) break;
    if (!signal_from && !options.signal_at_first_delete &&
        (options.signal_when.empty() || result.output.find(options.signal_when) != std::string::npos))
      signal_from = now;
    if (!exited && options.send_signal != 0 && !signal_sent && signal_from && now - *signal_from >= options.signal_after) {
      kill(pid, options.send_signal);
      signal_sent = true;
    }

    if (!exited && master.fd >= 0 && !options.wait_for.empty()) {
      // Searches all output so far, so a text split across two reads is still found.
      if (!prompt_seen && result.output.find(options.wait_for) != std::string::npos) prompt_seen = now;
      // The wait counts from the first sight of the text, not from the last output. After it the
      // key is repeated at least 20 ms apart until the child exits.
      if (prompt_seen && now - *prompt_seen >= options.quiet_before_key) {
        result.waited_for_key = true;
        if (now >= next_key) {
          ssize_t ignored = ::write(master.fd, &options.key, 1);
          (void)ignored;
          next_key = now + std::chrono::milliseconds(20);
        }
      }
    }
  }

  if (master.fd >= 0) {
    // The master side reads the settings of the terminal the program had.
    termios after{};
    tcgetattr(master.fd, &after);
    result.terminal_restored = after.c_iflag == terminal_before.c_iflag && after.c_oflag == terminal_before.c_oflag &&
                               after.c_cflag == terminal_before.c_cflag && after.c_lflag == terminal_before.c_lflag &&
                               std::equal(std::begin(after.c_cc), std::end(after.c_cc), std::begin(terminal_before.c_cc));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (options.output == Stream::File) {
    std::ifstream in(out_file_name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The loop never saw the file's bytes, so they are read now; they replace anything drained
    // from a terminal.
    result.output = bytes.str();
    std::error_code ignored;
    fs::remove(out_file_name, ignored);
  }
  return result;
}

std::optional<Report> parse_report(std::string_view output) {
  static const std::regex line("\r\n(.+) in module KORMIX1  at address ([0-9A-F]{4}):([0-9A-F]{4})\r\n");
  std::cmatch match;
  // The whole output must match, and "." matches neither CR nor LF, so extra text or a second
  // report gives nullopt. "\r\nBad file name in module KORMIX1  at address 0012:00AB\r\n" yields
  // "Bad file name", "0012:00AB" and "00AB".
  if (!std::regex_match(output.data(), output.data() + output.size(), match, line)) return std::nullopt;
  return Report{match[1].str(), match[2].str() + ":" + match[3].str(), match[3].str()};
}

std::string escaped(std::string_view bytes) {
  std::string out;
  // Unsigned, because a negative char would be widened with its sign and print more than two hex
  // digits.
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      // Doubled so that a real CR, shown as \r, differs from a backslash followed by r. Byte 0x1B
      // becomes \x1B.
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kormix::e2e
