// The overlay held to the host, call by call: each row sets up two identical
// trees, makes one host call on tree A through the real host calls and on
// tree B through the overlay, and compares the answers (result, errno, and
// the type, size, link count and mode of what the call opened and of the
// entry afterwards). Tree B is left exactly as it was.
//
// Each row runs under each set of credentials this process can take: as it
// is, and when root also without CAP_FOWNER, without CAP_DAC_OVERRIDE, and
// as an unprivileged user. The calls run in a child process that drops the
// credentials first, so that the host itself judges by them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "overlay/overlay_host_calls.h"
#include "platform/host_calls.h"

namespace kormix::platform {
namespace {

namespace fs = std::filesystem;

// Runs file-system calls twice, on the real host and on the in-memory overlay, and fails where the
// two answers differ. all_cases pairs each row of kRows with each Who; the test body builds two
// equal trees with Tree, then forks, and the child calls run_row once per tree. The two Outcome
// values return through a pipe as raw bytes, so Outcome and Look must stay plain data without
// pointers. The order matters: the trees and the picture of tree B are made before the fork,
// mounts come before become, and TearDown lifts flags and modes before it deletes.
enum class Who { AsIs, NoFowner, NoDacOverride, User };
const char* who_name(Who who) {
  switch (who) {
    case Who::AsIs: return "AsIs";
    case Who::NoFowner: return "WithoutCapFowner";
    case Who::NoDacOverride: return "WithoutCapDacOverride";
    case Who::User: return "AsAnotherUser";
  }
  return "?";
}

constexpr uid_t kUser = 65534;   // the unprivileged user a root run becomes
constexpr uid_t kOther = 1001;   // owners of entries that are not the caller's
constexpr uid_t kThird = 1002;

// The caller's uid under who.
uid_t me(Who who) { return who == Who::User ? kUser : ::geteuid(); }

// What a stat call reported. On failure mode, size and nlink stay zero, so two failed looks
// compare equal exactly when rc and err agree.
struct Look {
  int rc = 0;
  int err = 0;
  mode_t mode = 0;  // type and permission bits
  off_t size = 0;
  nlink_t nlink = 0;
};
// The result of one row on one tree. rc is 0 or -1 for the compared call; -2 means chmod_call
// could not open its file and -3 that run_row could not open the tree, so a failed preparation is
// not mistaken for a refused call.
struct Outcome {
  int rc = 0;
  int err = 0;
  Look opened;  // fstat of what an open opened
  Look after;   // the row's entry afterwards
  bool descriptors_left = false;
};

Look look_fd(Host& host, int fd) {
  struct stat st {};
  Look out;
  out.rc = host.fstat(fd, &st);
  // A successful call leaves errno as it was, so err is forced to 0 on success; a stale value
  // would otherwise make equal answers look different.
  out.err = out.rc == 0 ? 0 : errno;
  if (out.rc == 0) {
    out.mode = st.st_mode;
    out.size = st.st_size;
    out.nlink = st.st_nlink;
  }
  return out;
}

// How a row's tree is made: files and directories with an owner and mode.
class Tree {
 public:
  Tree(fs::path root, Who who) : root_(std::move(root)), who_(who) {}
  const fs::path& root() const { return root_; }
  // The bytes are written first and the mode set last, so a 0444 file can still be filled and the
  // umask has no say in the final mode.
  void file(const std::string& name, const std::string& bytes, mode_t mode, uid_t owner = 0) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    own(name, mode, owner);
  }
  void dir(const std::string& name, mode_t mode, uid_t owner = 0) {
    fs::create_directory(root_ / name);
    own(name, mode, owner);
  }
  // Sets inode flags as chattr does; false where the file system or the
  // process cannot.
  bool flags(const std::string& name, int flags) {
    int fd = ::open((root_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int held = 0;
    // The flags already held are read and merged, because FS_IOC_SETFLAGS replaces the whole word.
    // The comma expression does the merge only after the read has succeeded.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &held) == 0 && (held |= flags, ::ioctl(fd, FS_IOC_SETFLAGS, &held) == 0);
    ::close(fd);
    return ok;
  }

 private:
  // Owner 0 stands for the caller.
  void own(const std::string& name, mode_t mode, uid_t owner) {
    const uid_t uid = owner == 0 ? me(who_) : owner;
    // A new entry already belongs to this process, so the chown, which needs privilege, is left
    // out when nothing would change. This lets rows without needs_root run for an ordinary user.
    if (uid != ::geteuid()) {
      EXPECT_EQ(::lchown((root_ / name).c_str(), uid, uid), 0);
    }
    EXPECT_EQ(::chmod((root_ / name).c_str(), mode), 0);
  }
  fs::path root_;
  Who who_;
};

// One line of the conformance table, filled by position. set_up runs once for each tree in the
// parent, call once for each tree in the child, first with the real host calls and then with the
// overlay, so neither may keep state between the two runs.
struct Row {
  const char* name;
  bool needs_root;  // owners other than the caller
  // Makes the tree; false when the host cannot (the row is skipped).
  std::function<bool(Tree&)> set_up;
  // The calls on the tree open at tree (the last one is the one compared).
  std::function<Outcome(Host&, int tree)> call;
  const char* entry;  // looked at afterwards
  bool read_only_mount = false;  // both trees seen through a read-only bind mount
};

Outcome open_call(Host& host, int tree, const char* path, int flags, mode_t mode = 0) {
  Outcome out;
  int fd = host.openat(tree, path, flags | O_CLOEXEC, mode);
  // The descriptor number itself is dropped, since the host and the overlay may hand out different
  // ones; only success or failure is comparable.
  out.rc = fd < 0 ? -1 : 0;
  out.err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // The look goes through the descriptor and must come before the close. It shows the file as
    // the open left it, for example with size 0 after O_TRUNC on a 3-byte file.
    out.opened = look_fd(host, fd);
    host.close(fd);
  }
  return out;
}
Outcome unlink_call(Host& host, int tree, const char* path) {
  Outcome out;
  out.rc = host.unlinkat(tree, path, 0);
  out.err = out.rc == 0 ? 0 : errno;
  return out;
}
// Opening read-only needs no write permission, so the unprivileged user can open another owner's
// 0644 file and the refusal comes from fchmod itself.
Outcome chmod_call(Host& host, int tree, const char* path, mode_t mode) {
  Outcome out;
  int fd = host.openat(tree, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Outcome{-2, errno, {}, {}, false};
  out.rc = host.fchmod(fd, mode);
  out.err = out.rc == 0 ? 0 : errno;
  host.close(fd);
  return out;
}

constexpr int kImmutable = FS_IMMUTABLE_FL;
constexpr int kAppend = FS_APPEND_FL;

// The position in this table is the test parameter, and the name becomes part of the test's name,
// so names must be unique. Tree::file and Tree::dir return nothing, which is why many set-up
// lambdas end in a comma and true; those that set flags return that result instead, and the row is
// skipped where it is false. A trailing true asks for the read-only mount.
const Row kRows[] = {
    {"WriteOpenOfAReadOnlyFile", false, [](Tree& t) { return t.file("ro.txt", "abc", 0444), true; },
     [](Host& h, int tree) { return open_call(h, tree, "ro.txt", O_WRONLY); }, "ro.txt"},
    {"TruncatingOpenOfAReadOnlyFile", false, [](Tree& t) { return t.file("ro.txt", "abc", 0444), true; },
     [](Host& h, int tree) { return open_call(h, tree, "ro.txt", O_RDWR | O_TRUNC); }, "ro.txt"},
    {"WriteOnlyFileOpenedForWriting", false, [](Tree& t) { return t.file("wo.txt", "abc", 0200), true; },
     [](Host& h, int tree) { return open_call(h, tree, "wo.txt", O_WRONLY); }, "wo.txt"},
    {"WriteOpenOfAnotherUsersPrivateFile", true, [](Tree& t) { return t.file("theirs.txt", "abc", 0600, kOther), true; },
     [](Host& h, int tree) { return open_call(h, tree, "theirs.txt", O_RDWR); }, "theirs.txt"},
    {"ExclusiveCreateOverAnExistingFile", false, [](Tree& t) { return t.file("data.txt", "abc", 0644), true; },
     [](Host& h, int tree) { return open_call(h, tree, "data.txt", O_RDWR | O_CREAT | O_EXCL, 0644); }, "data.txt"},
    {"ExclusiveCreateOverAnExistingDirectory", false, [](Tree& t) { return t.dir("sub", 0755), true; },
     [](Host& h, int tree) { return open_call(h, tree, "sub", O_RDWR | O_CREAT | O_EXCL, 0644); }, "sub"},
    {"CreateInAReadOnlyDirectory", false, [](Tree& t) { return t.dir("ro", 0555), true; },
     [](Host& h, int tree) { return open_call(h, tree, "ro/new.txt", O_RDWR | O_CREAT, 0644); }, "ro/new.txt"},
    {"CreateInAnotherUsersDirectory", true, [](Tree& t) { return t.dir("theirs", 0755, kOther), true; },
     [](Host& h, int tree) { return open_call(h, tree, "theirs/new.txt", O_RDWR | O_CREAT, 0644); },
     "theirs/new.txt"},
    {"OpenInADirectoryWithoutSearch", false,
     [](Tree& t) {
       // The directory starts as 0755 so that an ordinary user can put the file in. Only then is
       // it cut to 0600, which leaves read and write but no search permission, so a caller bound
       // by the bits fails in the lookup although the file itself is 0666.
       t.dir("closed", 0755);
       t.file("closed/data.txt", "abc", 0666);
       return ::chmod((t.root() / "closed").c_str(), 0600) == 0;
     },
     [](Host& h, int tree) { return open_call(h, tree, "closed/data.txt", O_RDWR); }, "closed/data.txt"},
    {"MadeReadOnlyThenOpenedForWriting", false, [](Tree&) { return true; },
     [](Host& h, int tree) {
       // The mode of a create binds later opens, not the creating one, so this write-only open of
       // a 0444 file can succeed. On the overlay the file exists only in memory, and the second
       // open checks that the overlay judges its own files by their modes too.
       Outcome made = open_call(h, tree, "made.txt", O_WRONLY | O_CREAT | O_EXCL, 0444);
       if (made.rc != 0) return made;
       return open_call(h, tree, "made.txt", O_RDWR);
     },
     "made.txt"},
    {"WriteOpenOfAnImmutableFile", false,
     [](Tree& t) { return t.file("frozen.txt", "abc", 0666), t.flags("frozen.txt", kImmutable); },
     [](Host& h, int tree) { return open_call(h, tree, "frozen.txt", O_WRONLY); }, "frozen.txt"},
    {"UnlinkOfAnImmutableFile", false,
     [](Tree& t) { return t.file("frozen.txt", "", 0666), t.flags("frozen.txt", kImmutable); },
     [](Host& h, int tree) { return unlink_call(h, tree, "frozen.txt"); }, "frozen.txt"},
    {"WriteOpenOfAnAppendOnlyFile", false,
     [](Tree& t) { return t.file("log.txt", "abc", 0666), t.flags("log.txt", kAppend); },
     [](Host& h, int tree) { return open_call(h, tree, "log.txt", O_WRONLY); }, "log.txt"},
    {"AppendingOpenOfAnAppendOnlyFile", false,
     [](Tree& t) { return t.file("log.txt", "abc", 0666), t.flags("log.txt", kAppend); },
     [](Host& h, int tree) { return open_call(h, tree, "log.txt", O_WRONLY | O_APPEND); }, "log.txt"},
    {"UnlinkOfAnAppendOnlyFile", false,
     [](Tree& t) { return t.file("log.txt", "", 0666), t.flags("log.txt", kAppend); },
     [](Host& h, int tree) { return unlink_call(h, tree, "log.txt"); }, "log.txt"},
    {"UnlinkInAReadOnlyDirectory", false,
     [](Tree& t) {
       t.dir("ro", 0755);
       t.file("ro/empty.txt", "", 0644);
       return ::chmod((t.root() / "ro").c_str(), 0555) == 0;
     },
     [](Host& h, int tree) { return unlink_call(h, tree, "ro/empty.txt"); }, "ro/empty.txt"},
    {"UnlinkInAStickyDirectoryOfAnotherUser", true,
     [](Tree& t) { return t.dir("sticky", 01777, kOther), t.file("sticky/theirs.txt", "", 0666, kThird), true; },
     [](Host& h, int tree) { return unlink_call(h, tree, "sticky/theirs.txt"); }, "sticky/theirs.txt"},
    {"UnlinkOfOwnFileInAStickyDirectory", true,
     [](Tree& t) { return t.dir("sticky", 01777, kOther), t.file("sticky/mine.txt", "", 0644), true; },
     [](Host& h, int tree) { return unlink_call(h, tree, "sticky/mine.txt"); }, "sticky/mine.txt"},
    {"ChmodOfAnotherUsersFile", true, [](Tree& t) { return t.file("theirs.txt", "abc", 0644, kOther), true; },
     [](Host& h, int tree) { return chmod_call(h, tree, "theirs.txt", 0600); }, "theirs.txt"},
    {"ChmodOfOwnFile", false, [](Tree& t) { return t.file("mine.txt", "abc", 0644), true; },
     [](Host& h, int tree) { return chmod_call(h, tree, "mine.txt", 0600); }, "mine.txt"},
    {"WriteOpenOnAReadOnlyMount", false, [](Tree& t) { return t.file("data.txt", "abc", 0666), true; },
     [](Host& h, int tree) { return open_call(h, tree, "data.txt", O_WRONLY); }, "data.txt", true},
    {"CreateOnAReadOnlyMount", false, [](Tree&) { return true; },
     [](Host& h, int tree) { return open_call(h, tree, "new.txt", O_RDWR | O_CREAT, 0644); }, "new.txt", true},
    {"UnlinkOnAReadOnlyMount", false, [](Tree& t) { return t.file("empty.txt", "", 0666), true; },
     [](Host& h, int tree) { return unlink_call(h, tree, "empty.txt"); }, "empty.txt", true},
    {"UnlinkOfAMissingNameOnAReadOnlyMount", false, [](Tree&) { return true; },
     [](Host& h, int tree) { return unlink_call(h, tree, "missing.txt"); }, "missing.txt", true},
    {"UnlinkOfAMissingNameInAReadOnlyDirectory", false, [](Tree& t) { return t.dir("ro", 0555), true; },
     [](Host& h, int tree) { return unlink_call(h, tree, "ro/missing.txt"); }, "ro/missing.txt"},
    {"ChmodOnAReadOnlyMount", false, [](Tree& t) { return t.file("mine.txt", "abc", 0644), true; },
     [](Host& h, int tree) { return chmod_call(h, tree, "mine.txt", 0600); }, "mine.txt", true},
    {"ChmodOfAnImmutableFile", false,
     [](Tree& t) { return t.file("frozen.txt", "abc", 0644), t.flags("frozen.txt", kImmutable); },
     [](Host& h, int tree) { return chmod_call(h, tree, "frozen.txt", 0600); }, "frozen.txt"},
};

// Every entry under root with what a change would alter (atime aside).
std::map<std::string, std::string> picture(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& path) {
    // lstat records a symbolic link itself, not its target. Where it fails, as below a directory
    // without search permission, st stays zeroed and gives the same text in both pictures.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::ostringstream text;
    text << st.st_mode << ' ' << st.st_uid << ' ' << st.st_nlink << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec
         << '.' << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
    out[fs::relative(path, root).string()] = text.str();
  };
  // The iterator does not yield its own start, so the root is added by hand under the key "."; a
  // file made and removed again would still show in its times.
  add(root);
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    add(it->path());
  }
  return out;
}

// Drops one capability from every set of this process, as setpriv
// --inh-caps=-CAP --bounding-set=-CAP does.
bool drop_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_FOWNER is 3, so its bit has the value 8 in element 0; a capability numbered 35 would have
  // the same bit in element 1.
  const uint32_t bit = 1u << (cap % 32);
  data[cap / 32].effective &= ~bit;
  data[cap / 32].permitted &= ~bit;
  data[cap / 32].inheritable &= ~bit;
  return syscall(SYS_capset, &header, data) == 0 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0;
}

// Shows each tree through a read-only bind mount of itself, in a mount
// namespace of this process alone.
bool mount_read_only(const std::vector<fs::path>& trees) {
  // A new namespace starts with the propagation settings of the old one, so every mount is made
  // private first; otherwise the binds below could spread to the parent's namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const fs::path& tree : trees) {
    // Two steps are needed because the kernel ignores MS_RDONLY when it creates a bind mount; only
    // the remount makes it read-only.
    if (::mount(tree.c_str(), tree.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, tree.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return false;
    }
  }
  return true;
}

bool become(Who who) {
  switch (who) {
    case Who::AsIs: return true;
    case Who::NoFowner: return drop_capability(CAP_FOWNER);
    case Who::NoDacOverride: return drop_capability(CAP_DAC_OVERRIDE);
    case Who::User:
      // Groups go first: once the uid is no longer 0 the process may not change them. Setting the
      // real, effective and saved ids together leaves no way back to root.
      return ::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
             ::setresuid(kUser, kUser, kUser) == 0;
  }
  return false;
}

// Performs the row's call and then looks at the entry through the same HostCalls, so the overlay
// answers from its own changes. overlay is null for the host run and otherwise the same object as
// calls, needed for its descriptor count.
Outcome run_row(const Row& row, HostCalls& calls, const fs::path& root, const OverlayHostCalls* overlay) {
  Host host(calls);
  int tree = host.openat(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (tree < 0) return Outcome{-3, errno, {}, {}, false};
  Outcome out = row.call(host, tree);
  struct stat st {};
  out.after.rc = host.fstatat(tree, row.entry, &st, AT_SYMLINK_NOFOLLOW);
  out.after.err = out.after.rc == 0 ? 0 : errno;
  if (out.after.rc == 0) {
    out.after.mode = st.st_mode;
    out.after.size = st.st_size;
    out.after.nlink = st.st_nlink;
  }
  host.close(tree);
  // Counted after the tree is closed, as that descriptor belongs to the overlay as well.
  out.descriptors_left = overlay != nullptr && overlay->open_descriptors() != 0;
  return out;
}

void expect_same_look(const Look& real, const Look& overlay) {
  EXPECT_EQ(overlay.rc, real.rc);
  EXPECT_EQ(overlay.err, real.err) << std::strerror(real.err) << " / " << std::strerror(overlay.err);
  EXPECT_EQ(overlay.mode, real.mode) << std::oct << real.mode << " / " << overlay.mode;
  EXPECT_EQ(overlay.size, real.size);
  EXPECT_EQ(overlay.nlink, real.nlink);
}

class Conformance : public ::testing::TestWithParam<std::tuple<int, Who>> {
 protected:
  void TearDown() override {
    // Flags first: an immutable entry cannot be removed.
    std::error_code ignored;
    if (base_.empty()) return;
    for (auto it = fs::recursive_directory_iterator(base_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      int flags = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (kImmutable | kAppend))) {
        flags &= ~(kImmutable | kAppend);
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd);
    }
    for (auto it = fs::recursive_directory_iterator(base_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      // Directories left at 0555 or 0600 would stop an ordinary user from deleting what is in
      // them. Symbolic links are left out because chmod follows them.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(base_, ignored);
  }
  fs::path base_;
};

TEST_P(Conformance, TheOverlayAnswersAsTheHost) {
  const Row& row = kRows[std::get<0>(GetParam())];
  const Who who = std::get<1>(GetParam());
  const bool root = ::geteuid() == 0;
  if (who != Who::AsIs && !root) GTEST_SKIP() << "only root can take other credentials";
  if (row.needs_root && !root) GTEST_SKIP() << "only root can give entries to other users";
  if (row.read_only_mount && !root) GTEST_SKIP() << "only root can mount";

  std::string pattern = (fs::temp_directory_path() / "kormix-conformance.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  base_ = pattern;
  // mkdtemp makes the directory 0700, but the unprivileged user must be able to pass through it to
  // reach the trees.
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  Tree a(base_ / "a", who), b(base_ / "b", who);
  for (Tree* t : {&a, &b}) {
    fs::create_directory(t->root());
    ASSERT_EQ(::chmod(t->root().c_str(), 0755), 0);
    if (!row.set_up(*t)) GTEST_SKIP() << "the host cannot set this row up here (chattr fails)";
  }
  const auto before = picture(b.root());

  int results[2];
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(results[0]);
    Outcome outcomes[2] = {};
    // Exit status of the child: 0 when both runs are done, 1 when the credentials could not be
    // taken, 2 for a short write, 3 when the read-only mount failed, which is a reason to skip.
    int status = 1;
    // Mounting needs privileges that become may take away, so it comes first.
    if (row.read_only_mount && !mount_read_only({a.root(), b.root()})) {
      status = 3;
    } else if (become(who)) {
      outcomes[0] = run_row(row, posix_host_calls(), a.root(), nullptr);
      // Made after become, so whatever the overlay learns of the process's identity is already the
      // reduced one.
      auto overlay = new_overlay_host_calls();
      outcomes[1] = run_row(row, *overlay, b.root(), overlay.get());
      status = 0;
    }
    // Both outcomes fit far below PIPE_BUF, so one write stores them whole without blocking. _exit
    // then skips the exit handlers and stdio buffers copied from the parent.
    ssize_t written = ::write(results[1], outcomes, sizeof outcomes);
    ::_exit(written == sizeof outcomes ? status : 2);
  }
  ::close(results[1]);
  Outcome outcomes[2] = {};
  // The parent has closed its write end, so if the child dies without writing this returns 0
  // instead of waiting for ever.
  const ssize_t got = ::read(results[0], outcomes, sizeof outcomes);
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no read-only bind mount can be made here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not take the credentials";
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof outcomes));

  const Outcome& real = outcomes[0];
  const Outcome& overlay = outcomes[1];
  EXPECT_EQ(overlay.rc, real.rc);
  EXPECT_EQ(overlay.err, real.err) << std::strerror(real.err) << " / " << std::strerror(overlay.err);
  {
    SCOPED_TRACE("what the call opened");
    expect_same_look(real.opened, overlay.opened);
  }
  {
    SCOPED_TRACE("the entry afterwards");
    expect_same_look(real.after, overlay.after);
  }
  EXPECT_FALSE(overlay.descriptors_left);
  // The child's mounts vanished with its namespace, so the parent sees the tree itself here.
  EXPECT_EQ(picture(b.root()), before) << "the overlay changed tree B";
}

// Each row gets all four credential sets, 27 rows giving 108 cases. Those this process cannot take
// are skipped in the test body, so a new row needs no change here.
std::vector<std::tuple<int, Who>> all_cases() {
  std::vector<std::tuple<int, Who>> out;
  for (int row = 0; row < static_cast<int>(std::size(kRows)); ++row) {
    for (Who who : {Who::AsIs, Who::NoFowner, Who::NoDacOverride, Who::User}) out.emplace_back(row, who);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, Conformance, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<std::tuple<int, Who>>& info) {
                           return std::string(kRows[std::get<0>(info.param)].name) + "_" +
                                  who_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace kormix::platform
