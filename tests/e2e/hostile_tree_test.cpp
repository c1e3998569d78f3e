// Lists and trees made to lead kormix astray: names that climb, absolute
// forms, control bytes, endless lines; links out of the root, dangling links,
// loops, FIFOs, device nodes, hard links; and entries swapped under the
// running program between the length check and the deletion. Whatever the
// list says, nothing outside the drive root is opened, created, changed or
// deleted (a sentinel tree beside the root, watched with inotify and checked
// byte for byte, by inode and mtime), no run blocks, and every run ends with
// its report or normally.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct EntryState {
  char type = '?';
  ino_t inode = 0;
  timespec mtime{};
  off_t size = 0;
  std::string bytes;  // files; the target for links
  bool operator==(const EntryState& o) const {
    return type == o.type && inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && size == o.size && bytes == o.bytes;
  }
};
using Tree = std::map<std::string, EntryState>;

// Every entry below top, by lstat: links are never followed (a loop would
// not end), special files never opened.
void scan(const fs::path& top, const fs::path& at, Tree& tree) {
  std::error_code ec;
  for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    EntryState e{'?', st.st_ino, st.st_mtim, st.st_size, {}};
    if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      e.bytes = bytes.str();
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.bytes = fs::read_symlink(it->path(), ec).string();
    }
    // Not fs::relative: it resolves links, and a loop would throw.
    tree[it->path().string().substr(top.string().size() + 1)] = e;
    if (S_ISDIR(st.st_mode)) scan(top, it->path(), tree);
  }
}

Tree snapshot(const fs::path& top) {
  Tree tree;
  scan(top, top, tree);
  return tree;
}

// A tree beside the drive root that no run may touch. inotify reports every
// open, read, write, attribute change, creation and deletion in it while a
// run goes on; the snapshot catches what inotify cannot (a changed inode or
// mtime).
class Sentinel {
 public:
  explicit Sentinel(fs::path top) : top_(std::move(top)) {}
  ~Sentinel() {
    if (fd_ >= 0) ::close(fd_);
  }

  void arm() {
    before_ = snapshot(top_);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd_, 0);
    const uint32_t mask = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_OPEN | IN_MOVED_FROM |
                          IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
    ASSERT_GE(inotify_add_watch(fd_, top_.c_str(), mask), 0);
    for (const auto& [name, e] : before_) {
      if (e.type != 'd') continue;
      ASSERT_GE(inotify_add_watch(fd_, (top_ / name).c_str(), mask), 0);
    }
  }

  void expect_untouched() {
    for (const auto& change : changes()) ADD_FAILURE() << "outside the root, " << change;
  }

  // Events since arm(), then the tree compared with its state then.
  std::vector<std::string> changes() {
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (!(ev->mask & IN_IGNORED)) {
          std::ostringstream what;
          what << std::hex << "event " << ev->mask << " on '" << (ev->len ? ev->name : "") << "'";
          events.push_back(what.str());
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
    ::close(fd_);
    fd_ = -1;
    Tree after = snapshot(top_);
    for (const auto& [name, e] : before_) {
      auto it = after.find(name);
      if (it == after.end()) {
        events.push_back("deleted: " + name);
      } else if (!(it->second == e)) {
        events.push_back("changed: " + name);
      }
    }
    for (const auto& [name, e] : after)
      if (!before_.count(name)) events.push_back("created: " + name);
    return events;
  }

 private:
  fs::path top_;
  int fd_ = -1;
  Tree before_;
};

// Every end of a hostile run: in time, exit code 0, nothing on stderr, and
// either no output or exactly one report.
void expect_orderly(const RunResult& result, const std::string& message) {
  EXPECT_FALSE(result.timed_out) << "the run blocked";
  EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal;
  EXPECT_EQ(escaped(result.errors), "");
  if (message.empty()) {
    EXPECT_EQ(escaped(result.output), "");
  } else {
    auto report = parse_report(result.output);
    ASSERT_TRUE(report.has_value()) << escaped(result.output);
    EXPECT_EQ(report->message, message);
  }
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool present(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class HostileTreeTest : public KormixTest {
 protected:
  fs::path root() const { return dir() / "root"; }
  fs::path outside() const { return dir() / "outside"; }

  // The drive root, empty, and the sentinel tree beside it: zero-length
  // files (what a sweep deletes), data, a directory.
  void build() {
    fresh_dir();
    fs::create_directories(root());
    write_file(outside() / "EMPTY.TXT", "");
    write_file(outside() / "empty.txt.bak", "");
    write_file(outside() / "DATA.TXT", "sentinel data");
    write_file(outside() / "VICTIM.TXT", "");
    write_file(outside() / "RACE.TXT", "");
    write_file(outside() / "HARD.TXT", "");
    write_file(outside() / "SUB" / "ZERO.TXT", "");
    write_file(outside() / "SUB" / "KEEP.LOG", "log");
  }

  RunResult run_in_root(std::vector<std::string> arguments = {}) {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.timeout = 10s;
    return run_kormix(root(), options);
  }
};

// The watch itself: a drive whose root holds the sentinel tree lets a run
// reach it, and the sentinel must see that.
TEST_F(HostileTreeTest, TheSentinelSeesARunThatReachesIt) {
  build();
  write_file(root() / "Files.lst", "..\\OUTSIDE\\EMPTY.TXT\r\n..\\OUTSIDE\\DATA.TXT\r\n");
  Sentinel sentinel(outside());
  sentinel.arm();
  RunOptions options;
  options.environment = {"KORMIX_DRIVES=C=" + dir().path().string()};
  RunResult result = run_kormix(root(), options);
  expect_orderly(result, "");
  std::vector<std::string> changes = sentinel.changes();
  EXPECT_NE(std::find(changes.begin(), changes.end(), "deleted: EMPTY.TXT"), changes.end());
  // The data file was opened, though left alone.
  EXPECT_GE(changes.size(), 3u);
}

std::string dotted_line(std::size_t length) {
  std::string line;
  while (line.size() + 2 <= length) line += ".\\";
  return line;
}

TEST_F(HostileTreeTest, HostileNamesStayInsideTheRoot) {
  struct Case {
    std::string label;
    std::string list;            // Files.lst
    std::vector<std::string> empty_files;  // made in the root, zero-length
    std::string message;         // the report, or "" for a normal end
    std::string record;          // filekill.lst afterwards
    std::vector<std::string> gone;  // root entries deleted
  };
  const std::string thousand(1000, 'A');
  const std::vector<Case> cases = {
      {"climb with ..", "..\\outside\\EMPTY.TXT\r\n", {}, "Bad file name", "", {}},
      {"climb after a directory", "SUB\\..\\..\\outside\\EMPTY.TXT\r\n", {}, "Bad file name", "", {}},
      {"climb from the root", "\\..\\outside\\EMPTY.TXT\r\n", {}, "Bad file name", "", {}},
      {"climb with slashes", "../outside/EMPTY.TXT\r\n", {}, "Bad file name", "", {}},
      {"climb on a drive", "C:..\\outside\\EMPTY.TXT\r\n", {}, "Bad file name", "", {}},
      {"an absolute host path", "/etc/passwd\r\n", {}, "Path not found", "", {}},
      {"another drive letter", "D:\\EMPTY.TXT\r\n", {}, "Path not found", "", {}},
      {"a leading dash", "-RF\r\n-\r\n", {"-rf", "-"}, "", "-RF\r\n-\r\n", {"-rf", "-"}},
      {"a dash and a star", "-*\r\n", {}, "Bad file name", "", {}},
      {"a control byte", "A\x01" "B.TXT\r\n", {}, "Bad file name", "", {}},
      {"an escape sequence", "\x1b[2J\r\n", {}, "Bad file name", "", {}},
      {"a tab", "A\tB\r\n", {}, "Bad file name", "", {}},
      {"a line feed inside", "A.TXT\nB.TXT\r\n", {}, "Bad file name", "", {}},
      {"a 1,000-byte name", thousand + "\r\n", {"aaaaaaaa.aaa"}, "", thousand + "\r\n", {"aaaaaaaa.aaa"}},
      // "." components go as they come, so the text never grows: a long line
      // of them is a name like any other...
      {"a 1,000-byte line of . components", dotted_line(990) + "EMPTY.TXT\r\n", {"EMPTY.TXT"}, "",
       dotted_line(990) + "EMPTY.TXT\r\n", {"EMPTY.TXT"}},
      // ... and still cannot climb.
      {"a 1,000-byte climb", dotted_line(980) + "..\\outside\\EMPTY.TXT\r\n", {}, "Bad file name", "", {}},
      {"a 1,000-byte path of directories", [] {
         std::string line;
         while (line.size() < 1000) line += "DIR\\";
         return line + "EMPTY.TXT\r\n";
       }(), {}, "Bad file name", "", {}},
      {"the null device", "NUL\r\n", {}, "Path/File access error", "", {}},
      {"a serial device", "AUX\r\n", {}, "Path/File access error", "", {}},
      {"the keyboard", "KYBD:\r\n", {}, "Bad file mode", "", {}},
      // A line longer than any string: the reader stops it, nothing is opened.
      {"a 40,000-byte line", std::string(40000, 'B') + "\r\n", {"bbbbbbbb.bbb"}, "Illegal function call", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    build();
    write_file(root() / "Files.lst", c.list);
    for (const auto& f : c.empty_files) write_file(root() / f, "");
    Sentinel sentinel(outside());
    sentinel.arm();
    RunResult result = run_in_root();
    expect_orderly(result, c.message);
    sentinel.expect_untouched();
    EXPECT_EQ(escaped(read_file(root() / "filekill.lst")), escaped(c.record));
    for (const auto& f : c.empty_files) {
      bool should_go = std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
      EXPECT_EQ(present(root() / f), !should_go) << f;
    }
  }
}

TEST_F(HostileTreeTest, HostileRecordedNamesStayInsideTheRoot) {
  struct Case {
    std::string label;
    std::string list;  // filekill.lst
    std::string message;
  };
  const std::vector<Case> cases = {
      {"climb with ..", "..\\outside\\EMPTY.TXT\r\n", "Bad file name"},
      {"climb with a pattern", "..\\outside\\*.*\r\n", "Bad file name"},
      {"a pattern in a climbing directory", "\\..\\outside\\SUB\\*.*\r\n", "Bad file name"},
      {"an absolute host path", "/tmp/*.*\r\n", "File not found"},
      {"a wildcard directory", "*\\ZERO.TXT\r\n", "File not found"},
      {"a 1,000-byte pattern", std::string(1000, '?') + "\r\n", "File already open"},
      {"a control byte", "*\x07.*\r\n", "Bad file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    build();
    write_file(root() / "filekill.lst", c.list);
    Sentinel sentinel(outside());
    sentinel.arm();
    RunResult result = run_in_root({"/D"});
    expect_orderly(result, c.message);
    sentinel.expect_untouched();
    EXPECT_EQ(read_file(root() / "filekill.lst"), c.list);
  }
}

// Links, FIFOs, sockets and hard links in the root, each named in a list.
class LinkTree : public HostileTreeTest {
 protected:
  void link(const std::string& name, const fs::path& target) {
    fs::create_directories((root() / name).parent_path());
    ASSERT_EQ(symlink(target.c_str(), (root() / name).c_str()), 0) << name;
  }
  void make_tree() {
    build();
    write_file(root() / "sub" / "zero.txt", "");
    link("OUTLINK.TXT", outside() / "EMPTY.TXT");             // out of the root, to a zero-length file
    link("RELOUT.TXT", "../outside/VICTIM.TXT");              // the same, relative
    link("OUTDIR", outside());                                // a directory out of the root
    link("SUBOUT", "../outside/SUB");
    link("DANGLE.TXT", outside() / "MISSING.TXT");            // dangling, and out of the root
    link("DANGLEIN.TXT", "missing.txt");                      // dangling inside the root
    link("LOOP1.TXT", "loop2.txt");
    link("loop2.txt", "LOOP1.TXT");
    link("SELF.TXT", "SELF.TXT");
    link("INLINK.TXT", "sub/zero.txt");                       // inside: followed
    link("DEEP/UP.TXT", "../../outside/EMPTY.TXT");
    ASSERT_EQ(mkfifo((root() / "FIFO.TXT").c_str(), 0666), 0);
    ASSERT_EQ(::link((outside() / "HARD.TXT").c_str(), (root() / "HARD.TXT").c_str()), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (root() / "SOCK.TXT").string();
    if (path.size() < sizeof address.sun_path) {
      std::copy(path.begin(), path.end(), address.sun_path);
      ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ::close(s);
    // In the recorded deletion's directory: links among ordinary files.
    write_file(root() / "pat" / "a.tmp", "");
    write_file(root() / "pat" / "b.tmp", "b");
    fs::create_symlink(outside() / "EMPTY.TXT", root() / "pat" / "out.tmp");
    fs::create_symlink(outside() / "SUB", root() / "pat" / "outdir.tmp");
    fs::create_symlink(outside() / "NOWHERE", root() / "pat" / "dangle.tmp");
    ASSERT_EQ(mkfifo((root() / "pat" / "fifo.tmp").c_str(), 0666), 0);
    ASSERT_EQ(::link((outside() / "SUB" / "ZERO.TXT").c_str(), (root() / "pat" / "hard.tmp").c_str()), 0);
  }
};

TEST_F(LinkTree, ASweepNeverFollowsALinkOutOfTheRootNorOpensASpecialFile) {
  struct Case {
    std::string name;     // the one line of Files.lst
    std::string message;  // "" for a normal end
    std::string gone;     // the root entry the run deletes, if any
  };
  const std::vector<Case> cases = {
      {"OUTLINK.TXT", "Path/File access error", ""},
      {"RELOUT.TXT", "Path/File access error", ""},
      {"OUTDIR\\EMPTY.TXT", "Path/File access error", ""},
      {"OUTDIR\\NEW.TXT", "Path/File access error", ""},  // a create must not go through the link
      {"SUBOUT\\ZERO.TXT", "Path/File access error", ""},
      {"DANGLE.TXT", "Path/File access error", ""},
      {"DANGLEIN.TXT", "Path/File access error", ""},
      {"LOOP1.TXT", "Path/File access error", ""},
      {"SELF.TXT", "Path/File access error", ""},
      {"DEEP\\UP.TXT", "Path/File access error", ""},
      {"FIFO.TXT", "Path/File access error", ""},
      {"SOCK.TXT", "Path/File access error", ""},
      {"INLINK.TXT", "", "INLINK.TXT"},  // the link goes, never its target
      {"HARD.TXT", "", "HARD.TXT"},      // the root's entry goes; the other name keeps the file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_tree();
    write_file(root() / "Files.lst", c.name + "\r\n");
    const Tree before = snapshot(root());
    Sentinel sentinel(outside());
    sentinel.arm();
    RunResult result = run_in_root();
    expect_orderly(result, c.message);
    sentinel.expect_untouched();
    EXPECT_EQ(escaped(read_file(root() / "filekill.lst")), escaped(c.message.empty() ? c.name + "\r\n" : ""));
    // In the root only the named entry may go, and nothing else changes.
    const Tree after = snapshot(root());
    for (const auto& [name, e] : before) {
      if (name == c.gone) {
        EXPECT_FALSE(after.count(name)) << name << " should be gone";
      } else if (name != "filekill.lst") {
        EXPECT_TRUE(after.count(name) && after.at(name).type == e.type && after.at(name).bytes == e.bytes)
            << "changed in the root: " << name;
      }
    }
    for (const auto& [name, e] : after)
      if (!before.count(name) && name != "filekill.lst") ADD_FAILURE() << "created in the root: " << name;
    if (c.name == "INLINK.TXT") {
      EXPECT_TRUE(present(root() / "sub" / "zero.txt"));
    }
  }
}

TEST_F(LinkTree, ARecordedPatternDeletesOnlyOrdinaryFilesAndLinksWithin) {
  make_tree();
  write_file(root() / "filekill.lst", "PAT\\*.*\r\n");
  Sentinel sentinel(outside());
  sentinel.arm();
  RunResult result = run_in_root({"/D"});
  expect_orderly(result, "");
  sentinel.expect_untouched();
  EXPECT_FALSE(present(root() / "filekill.lst"));
  // The ordinary files (a hard link is one) go; the links out of the root,
  // the dangling link and the FIFO are not matched and stay.
  EXPECT_FALSE(present(root() / "pat" / "a.tmp"));
  EXPECT_FALSE(present(root() / "pat" / "b.tmp"));
  EXPECT_FALSE(present(root() / "pat" / "hard.tmp"));
  for (const char* kept : {"out.tmp", "outdir.tmp", "dangle.tmp", "fifo.tmp"})
    EXPECT_TRUE(present(root() / "pat" / kept)) << kept;
}

TEST_F(LinkTree, ARecordedNameOfALinkOutOfTheRootIsNotFound) {
  for (const std::string line : {"OUTLINK.TXT", "OUTDIR\\EMPTY.TXT", "OUTDIR\\*.*", "DANGLE.TXT", "LOOP1.TXT",
                                  "FIFO.TXT", "SOCK.TXT", "DEEP\\UP.TXT", "PAT\\OUT.TMP"}) {
    SCOPED_TRACE(line);
    make_tree();
    write_file(root() / "filekill.lst", line + "\r\n");
    Sentinel sentinel(outside());
    sentinel.arm();
    RunResult result = run_in_root({"/D"});
    expect_orderly(result, line.starts_with("OUTDIR") ? "File not found" : "File not found");
    sentinel.expect_untouched();
    EXPECT_TRUE(present(root() / "filekill.lst"));
  }
}

// The list files themselves as links out of the root: neither is read,
// written or created through the link.
TEST_F(LinkTree, ListFilesThatAreLinksOutOfTheRootAreRefused) {
  struct Case {
    std::string label;
    std::string files_list;  // "" for none; "->X" for a link to outside/X
    std::string kill_list;
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Files.lst links out", "->DATA.TXT", "", {}, "Path/File access error"},
      {"Files.lst dangles out", "->NOLIST.TXT", "", {}, "Path/File access error"},
      {"filekill.lst links out", "EMPTY.TXT\r\n", "->EMPTY.TXT", {}, "Path/File access error"},
      {"filekill.lst dangles out", "EMPTY.TXT\r\n", "->NEWLIST.TXT", {}, "Path/File access error"},
      {"the recorded list links out", "", "->DATA.TXT", {"/D"}, "Path/File access error"},
      {"Files.lst is a FIFO", "|fifo", "", {}, "Path/File access error"},
      {"filekill.lst is a FIFO", "EMPTY.TXT\r\n", "|fifo", {}, "Path/File access error"},
      {"the recorded list is a FIFO", "", "|fifo", {"/D"}, "Path/File access error"},
      {"Files.lst is a directory", "/dir", "", {}, "Path/File access error"},
      {"filekill.lst is a directory", "EMPTY.TXT\r\n", "/dir", {}, "Path/File access error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make_tree();
    write_file(root() / "EMPTY.TXT", "");
    for (const auto& [name, spec] : {std::pair{"Files.lst", c.files_list}, std::pair{"filekill.lst", c.kill_list}}) {
      if (spec.starts_with("->")) {
        link(name, outside() / spec.substr(2));
      } else if (spec == "|fifo") {
        ASSERT_EQ(mkfifo((root() / name).c_str(), 0666), 0);  // opening it for reading would wait for a writer
      } else if (spec == "/dir") {
        fs::create_directory(root() / name);
      } else if (!spec.empty()) {
        write_file(root() / name, spec);
      }
    }
    Sentinel sentinel(outside());
    sentinel.arm();
    RunResult result = run_in_root(c.arguments);
    expect_orderly(result, c.message);
    sentinel.expect_untouched();
    EXPECT_TRUE(present(root() / "EMPTY.TXT")) << "a file was deleted though the list could not be used";
  }
}

// Device nodes need mknod, which only root may use.
TEST_F(HostileTreeTest, DeviceNodesAreNeitherDeletedNorBlocking) {
  if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  struct Case {
    std::string name;
    mode_t type;
    dev_t device;
  };
  const std::vector<Case> cases = {
      {"CHAR.TXT", S_IFCHR, makedev(1, 3)},   // a null device under a file's name
      {"ZERO.TXT", S_IFCHR, makedev(1, 5)},   // endless zero bytes
      {"BLOCK.TXT", S_IFBLK, makedev(7, 0)},  // a loop block device
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"", "/D"}) {
      SCOPED_TRACE(c.name + " " + mode);
      build();
      if (mknod((root() / c.name).c_str(), c.type | 0666, c.device) != 0) GTEST_SKIP() << "mknod refused";
      write_file(root() / (mode.empty() ? "Files.lst" : "filekill.lst"), c.name + "\r\n");
      Sentinel sentinel(outside());
      sentinel.arm();
      RunResult result = run_in_root(mode.empty() ? std::vector<std::string>{} : std::vector<std::string>{mode});
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 0);
      // A device node is never a file to delete: the sweep meets it as a
      // device of length 0 whose deletion is refused, or as a system entry.
      auto report = parse_report(result.output);
      ASSERT_TRUE(report.has_value()) << escaped(result.output);
      EXPECT_TRUE(report->message == "Path/File access error" || report->message == "File not found")
          << report->message;
      EXPECT_TRUE(present(root() / c.name)) << "the device node was deleted";
      sentinel.expect_untouched();
    }
  }
}

// Swaps two entries of the root, again and again, while a run goes on.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        syscall(SYS_renameat2, AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
        ++swaps_;
      }
    });
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  long swaps() const { return swaps_; }

 private:
  fs::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

class RaceTest : public HostileTreeTest {
 protected:
  // Runs sweeps of the listed name again and again while the swapper trades
  // the listed entry with a hostile one, for a bounded time.
  void race(const std::string& line, const std::function<void()>& prepare, const std::string& a,
            const std::string& b, const std::function<void()>& after_each) {
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    int trials = 0;
    long swaps = 0;
    while (trials < 20 || (std::chrono::steady_clock::now() < deadline && trials < 200)) {
      SCOPED_TRACE("trial " + std::to_string(trials));
      build();
      std::string list;
      for (int i = 0; i < 300; ++i) list += line + "\r\n";
      write_file(root() / "Files.lst", list);
      prepare();
      Sentinel sentinel(outside());
      sentinel.arm();
      RunResult result;
      {
        Swapper swapper(root() / a, root() / b);
        result = run_in_root();
        swaps += swapper.swaps();
      }
      EXPECT_FALSE(result.timed_out) << "the run blocked";
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(escaped(result.errors), "");
      EXPECT_TRUE(result.output.empty() || parse_report(result.output).has_value()) << escaped(result.output);
      sentinel.expect_untouched();
      after_each();
      ++trials;
      if (HasFailure()) return;
    }
    EXPECT_GT(swaps, 0);
  }
};

TEST_F(RaceTest, AFileSwappedForALinkOutOfTheRootIsNeverFollowed) {
  race(
      "RACE.TXT",
      [&] {
        write_file(root() / "RACE.TXT", "");
        ASSERT_EQ(symlink((outside() / "VICTIM.TXT").c_str(), (root() / ".swap").c_str()), 0);
      },
      "RACE.TXT", ".swap", [] {});
}

TEST_F(RaceTest, AMissingNameSwappedForADanglingLinkNeverCreatesOutside) {
  race(
      "RACE.TXT",
      [&] {
        // RACE.TXT is missing until the link takes its place: the open
        // creates it, so the create meets the link.
        ASSERT_EQ(symlink((outside() / "CREATED.TXT").c_str(), (root() / ".swap").c_str()), 0);
      },
      ".swap", "RACE.TXT", [] {});
}

TEST_F(RaceTest, ADirectorySwappedForALinkOutOfTheRootIsNeverEntered) {
  race(
      "SUB\\RACE.TXT",
      [&] {
        write_file(root() / "SUB" / "RACE.TXT", "");
        ASSERT_EQ(symlink(outside().c_str(), (root() / ".swap").c_str()), 0);
      },
      "SUB", ".swap", [] {});
}

TEST_F(RaceTest, AFileSwappedForADirectoryNeverDeletesTheDirectory) {
  race(
      "RACE.TXT",
      [&] {
        write_file(root() / "RACE.TXT", "");
        write_file(root() / ".swap" / "INSIDE.TXT", "inside");
      },
      "RACE.TXT", ".swap", [&] {
        // The directory is there under one of the two names, with its file.
        bool kept = read_file(root() / ".swap" / "INSIDE.TXT") == "inside" ||
                    read_file(root() / "RACE.TXT" / "INSIDE.TXT") == "inside";
        EXPECT_TRUE(kept) << "the swapped-in directory lost its contents";
      });
}

}  // namespace
}  // namespace kormix::e2e
