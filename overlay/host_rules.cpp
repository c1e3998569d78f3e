#include "overlay/host_rules.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace kormix::platform::overlay {

namespace {

constexpr int kCapDacOverride = 1;
constexpr int kCapDacReadSearch = 2;
constexpr int kCapFowner = 3;
constexpr uint64_t kFlagAttributes = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

// A host without statx, or a sandbox that refuses it: the caller asks the
// older way.
bool statx_unsupported(int err) { return err == ENOSYS || err == EPERM; }

// The host answers these to an inode-flags query that has no answer: a file
// system that keeps no flags, or a descriptor that cannot ask (O_PATH).
bool flags_unknown(int err) { return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS || err == EBADF; }

// Only the host's rules are kept; a failed query is asked again.
bool kept_answer(int refusal) { return refusal == 0 || refusal == EACCES || refusal == EPERM || refusal == EROFS; }

// The numbers after a "Name:" line's tab, in base.
std::vector<uint64_t> numbers_of(std::string_view text, int base) {
  std::vector<uint64_t> out;
  std::string copy(text);
  const char* at = copy.c_str();
  for (;;) {
    char* end = nullptr;
    errno = 0;
    const uint64_t value = std::strtoull(at, &end, base);
    if (end == at || errno != 0) break;
    out.push_back(value);
    at = end;
  }
  return out;
}

}  // namespace

int stat_of_directory(Host& host, int dir_fd, struct stat& st) {
  return dir_fd == AT_FDCWD ? host.fstatat(AT_FDCWD, ".", &st, 0) : host.fstat(dir_fd, &st);
}

void stat_of(const struct statx& sx, struct stat& st) {
  st = {};
  st.st_dev = static_cast<dev_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  st.st_ino = static_cast<ino_t>(sx.stx_ino);
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = static_cast<dev_t>(makedev(sx.stx_rdev_major, sx.stx_rdev_minor));
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = timespec{static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
  st.st_mtim = timespec{static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  st.st_ctim = timespec{static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
}

bool Credentials::in_group(gid_t id) const {
  return id == gid || std::find(groups.begin(), groups.end(), id) != groups.end();
}

HostRules::HostRules(HostCalls& real) : host_(real) {
  free_space_ = [this](int fd) -> std::optional<uint64_t> {
    struct statvfs vfs {};
    if (host_.fstatvfs(fd, &vfs) != 0) return std::nullopt;
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  };
}

// One read of the process's status gives the file-system ids, the groups,
// the umask and the effective capabilities together, and changes nothing
// (umask(2) can only be asked by setting it).
int HostRules::read_credentials() {
  int fd = host_.openat(AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = host_.read(fd, buffer, sizeof buffer);
    if (n < 0) {
      const int err = errno;
      host_.close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  host_.close(fd);
  Credentials who;
  bool have_uid = false, have_gid = false, have_caps = false, have_umask = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (key == "Uid" || key == "Gid") {
      // real, effective, saved, file system
      const auto ids = numbers_of(value, 10);
      if (ids.size() < 4) continue;
      (key == "Uid" ? have_uid : have_gid) = true;
      if (key == "Uid") {
        who.uid = static_cast<uid_t>(ids[3]);
      } else {
        who.gid = static_cast<gid_t>(ids[3]);
      }
    } else if (key == "Groups") {
      for (uint64_t id : numbers_of(value, 10)) who.groups.push_back(static_cast<gid_t>(id));
    } else if (key == "Umask") {
      const auto mask = numbers_of(value, 8);
      if (mask.empty()) continue;
      have_umask = true;
      who.umask = static_cast<mode_t>(mask[0] & 0777);
    } else if (key == "CapEff") {
      const auto caps = numbers_of(value, 16);
      if (caps.empty()) continue;
      have_caps = true;
      who.dac_override = (caps[0] >> kCapDacOverride) & 1;
      who.dac_read_search = (caps[0] >> kCapDacReadSearch) & 1;
      who.fowner = (caps[0] >> kCapFowner) & 1;
    }
  }
  if (!have_uid || !have_gid || !have_caps) return ENODATA;
  if (!have_umask) {
    // Kernels before 4.7 do not show it: asked the only other way.
    who.umask = ::umask(022);
    ::umask(who.umask);
  }
  credentials_ = std::move(who);
  return 0;
}

const Credentials* HostRules::credentials() {
  if (!credentials_) {
    if (int err = read_credentials(); err != 0) {
      errno = err;
      return nullptr;
    }
  }
  return &*credentials_;
}

int HostRules::ask_statx(int dir_fd, const char* name, unsigned int mask, struct statx& out, bool& have) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (*name == '\0' ? AT_EMPTY_PATH : 0);
  have = false;
  if (host_.statx(dir_fd, name, flags, mask, &out) != 0) return statx_unsupported(errno) ? 0 : errno;
  // A file system that cannot give the basic fields asked is asked the older way.
  have = (out.stx_mask & (mask & STATX_BASIC_STATS)) == (mask & STATX_BASIC_STATS);
  return 0;
}

int HostRules::inode_flags(int dir_fd, const char* name, mode_t type, const struct statx* known, InodeFlags& out) {
  out = {};
  struct statx own;  // filled only where the host answers
  if (known == nullptr) {
    bool have = false;
    if (int err = ask_statx(dir_fd, name, STATX_TYPE, own, have); err != 0) return err;
    if (have) known = &own;
  }
  if (known != nullptr && (known->stx_attributes_mask & kFlagAttributes)) {
    const uint64_t held = known->stx_attributes & known->stx_attributes_mask;
    out.immutable = (held & STATX_ATTR_IMMUTABLE) != 0;
    out.append = (held & STATX_ATTR_APPEND) != 0;
    return 0;
  }
  // Where statx does not tell, the ioctl does, on a descriptor that may be
  // read; only a regular file or a directory is opened for it, as opening a
  // device can do something.
  int fd = dir_fd;
  if (*name != '\0' || S_ISDIR(type)) {
    if (!S_ISREG(type) && !S_ISDIR(type)) return 0;
    fd = host_.openat(dir_fd, *name != '\0' ? name : ".", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A file this process may not read cannot be asked.
    if (fd < 0) return errno == EACCES || errno == EPERM || errno == ELOOP ? 0 : errno;
  }
  int flags = 0;
  int err = host_.inode_flags(fd, &flags) == 0 ? 0 : errno;
  if (fd != dir_fd) host_.close(fd);
  if (err != 0) return flags_unknown(err) ? 0 : err;
  out.immutable = (flags & FS_IMMUTABLE_FL) != 0;
  out.append = (flags & FS_APPEND_FL) != 0;
  return 0;
}

// Asked once per mount where statx names it: nothing the run does remounts it.
int HostRules::read_only_mount(int fd, const struct statx* known, bool& read_only) {
  std::optional<uint64_t> mount;
  if (known != nullptr && (known->stx_mask & STATX_MNT_ID)) mount = known->stx_mnt_id;
  if (mount) {
    auto it = read_only_mounts_.find(*mount);
    if (it != read_only_mounts_.end()) {
      read_only = it->second;
      return 0;
    }
  }
  struct statvfs vfs {};
  if (host_.fstatvfs(fd, &vfs) != 0) return errno;
  read_only = (vfs.f_flag & ST_RDONLY) != 0;
  if (mount) read_only_mounts_[*mount] = read_only;
  return 0;
}

int HostRules::write_refusal(int fd, const struct stat& st, int flags, const struct statx* known) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return 0;
  const Credentials* who = credentials();
  if (who == nullptr) return errno;
  struct statx own;  // filled only where the host answers
  if (known == nullptr) {
    bool have = false;
    if (int err = ask_statx(fd, "", STATX_TYPE | STATX_MNT_ID, own, have); err != 0) return err;
    if (have) known = &own;
  }
  if (who->dac_override) {
    // Permission bits do not stop this process; only the mount and the
    // inode flags can.
    bool read_only = false;
    if (int err = read_only_mount(fd, known, read_only); err != 0) return err;
    if (read_only) return EROFS;
  } else if (host_.access(fd, W_OK) != 0) {
    // As the open would answer: EROFS, EPERM for an immutable file, EACCES.
    return errno;
  }
  InodeFlags held;
  if (int err = inode_flags(fd, "", S_IFREG, known, held); err != 0) return err;
  if (held.immutable) return EPERM;
  if (held.append && (!(flags & O_APPEND) || (flags & O_TRUNC))) return EPERM;
  return 0;
}

int HostRules::made_open_refusal(const struct stat& st, int flags) {
  if (flags & O_PATH) return 0;
  const Credentials* who = credentials();
  if (who == nullptr) return errno;
  if (who->dac_override) return 0;
  const int access = flags & O_ACCMODE;
  mode_t need = 0;
  if (access != O_WRONLY && !who->dac_read_search) need |= 4;
  if (access != O_RDONLY) need |= 2;
  const mode_t bits = st.st_uid == who->uid       ? (st.st_mode >> 6) & 7
                      : who->in_group(st.st_gid) ? (st.st_mode >> 3) & 7
                                                 : st.st_mode & 7;
  return (bits & need) == need ? 0 : EACCES;
}

int HostRules::mount_refusal(int dir_fd, DirectoryChanges& dir) {
  if (dir.mount_refusal) return *dir.mount_refusal;
  bool read_only = false;
  int refusal = read_only_mount(dir_fd, nullptr, read_only);
  if (refusal == 0 && read_only) refusal = EROFS;
  if (kept_answer(refusal)) dir.mount_refusal = refusal;
  return refusal;
}

// The host asks the mount first, then the directory's permission bits (an
// access test, which answers as the call would), then its inode flags.
int HostRules::entries_refusal(int dir_fd, DirectoryChanges& dir, bool unlink) {
  std::optional<int>& kept = unlink ? dir.unlink_refusal : dir.create_refusal;
  if (kept) return *kept;
  int refusal = mount_refusal(dir_fd, dir);
  if (refusal == 0 && host_.access(dir_fd, W_OK | X_OK) != 0) refusal = errno;
  if (refusal == 0) {
    InodeFlags held;
    refusal = inode_flags(dir_fd, "", S_IFDIR, nullptr, held);
    if (refusal == 0 && (held.immutable || (unlink && held.append))) refusal = EPERM;
  }
  if (kept_answer(refusal)) kept = refusal;
  return refusal;
}

int HostRules::unlink_refusal(int dir_fd, DirectoryChanges& dir, const struct stat& st, const InodeFlags& held) {
  if (held.immutable || held.append) return EPERM;
  if (!dir.real_st) {
    struct stat dir_st {};
    if (stat_of_directory(host_, dir_fd, dir_st) != 0) return errno;
    dir.real_st = dir_st;
  }
  const struct stat& dir_st = *dir.real_st;
  if (!(dir_st.st_mode & S_ISVTX)) return 0;
  const Credentials* who = credentials();
  if (who == nullptr) return errno;
  // A sticky directory lets only the owner of an entry or of the directory
  // remove it, or a process with CAP_FOWNER.
  if (st.st_uid != who->uid && dir_st.st_uid != who->uid && !who->fowner) return EPERM;
  return 0;
}

int HostRules::chmod_refusal(int fd, const struct stat& st, bool real) {
  const Credentials* who = credentials();
  if (who == nullptr) return errno;
  if (real) {
    bool read_only = false;
    if (int err = read_only_mount(fd, nullptr, read_only); err != 0) return err;
    if (read_only) return EROFS;
    InodeFlags held;
    if (int err = inode_flags(fd, "", st.st_mode & S_IFMT, nullptr, held); err != 0) return err;
    if (held.immutable || held.append) return EPERM;
  }
  if (st.st_uid != who->uid && !who->fowner) return EPERM;
  return 0;
}

void HostRules::before_growth(uint64_t device, int fd) {
  if (!free_at_start_.count(device)) free_at_start_[device] = free_space_(fd);
}

void HostRules::grew(uint64_t device, uint64_t before, uint64_t after) {
  if (after <= before) return;
  const uint64_t was = grown_[device];
  const uint64_t now = was + (after - before);
  grown_[device] = now;
  auto free = free_at_start_.find(device);
  if (free != free_at_start_.end() && free->second && was <= *free->second && now > *free->second) {
    ++shortfalls_;
    last_shortfall_ = {now, *free->second};
  }
}

}  // namespace kormix::platform::overlay
