#include "platform/overlay_host_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kormix::platform {

namespace {

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int access_of(int flags) { return flags & O_ACCMODE; }
bool writes(int flags) { return !(flags & O_PATH) && access_of(flags) != O_RDONLY; }

// The read-only form of an open: the overlay never holds a real file open
// for writing, whatever the caller asked for.
int read_only_flags(int flags) {
  if (flags & O_PATH) return flags & (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Never block on a FIFO the caller could open for writing without blocking.
  return O_RDONLY | (flags & (O_DIRECTORY | O_NOFOLLOW)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

bool special_name(const std::string& name) { return name.empty() || name == "." || name == ".."; }

// The inode flags of an open file, or 0 when the file system keeps none.
int inode_flags(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 0;
  return flags;
}

std::optional<uint64_t> statvfs_free(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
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

// Whether this process's effective capabilities hold CAP_DAC_OVERRIDE, as
// root's normally do (not in every container).
bool has_dac_override() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return false;
  char line[256];
  bool held = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "CapEff:", 7) == 0) {
      held = (std::strtoull(line + 7, nullptr, 16) & (1ull << 1)) != 0;
      break;
    }
  }
  std::fclose(status);
  return held;
}

}  // namespace

// Asked once per mount: nothing the run does remounts it.
bool OverlayHostCalls::read_only_mount(int fd, std::optional<uint64_t> mount) {
  if (mount) {
    auto it = read_only_mounts_.find(*mount);
    if (it != read_only_mounts_.end()) return it->second;
  }
  struct statvfs vfs {};
  const bool read_only = ::fstatvfs(fd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY);
  if (mount) read_only_mounts_[*mount] = read_only;
  return read_only;
}

OverlayHostCalls::OverlayHostCalls(HostCalls& real) : real_(real), free_space_(statvfs_free) {
  euid_ = ::geteuid();
  overrides_permissions_ = euid_ == 0 && has_dac_override();
  umask_ = ::umask(022);
  ::umask(umask_);
}

OverlayHostCalls::~OverlayHostCalls() {
  for (std::size_t fd = 0; fd < descriptors_.size(); ++fd) {
    if (descriptors_[fd]) real_.close(static_cast<int>(fd));
  }
}

void OverlayHostCalls::stamp(struct timespec& t) const {
  // The coarse clock is the one the kernel stamps changes with.
  clock_gettime(CLOCK_REALTIME_COARSE, &t);
}

std::string OverlayHostCalls::path_of_fd(int fd) {
  std::string out;
  if (fd == AT_FDCWD) {
    if (real_.working_directory(out) != 0) return ".";
    return out;
  }
  if (const DescriptionRef* d = slot(fd); d != nullptr && !(*d)->path.empty()) return (*d)->path;
  char buffer[4096];
  ssize_t n = ::readlink(proc_path(fd).c_str(), buffer, sizeof buffer);
  if (n <= 0) return "?";
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string OverlayHostCalls::entry_path(int dir_fd, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  std::string out;
  if (const DescriptionRef* d = slot(dir_fd); d != nullptr && !(*d)->path.empty()) {
    const std::string& dir = (*d)->path;
    out.reserve(dir.size() + 1 + name.size());
    out = dir;
  } else {
    out = path_of_fd(dir_fd);
  }
  if (out != "/") out += '/';
  out += name;
  return out;
}

void OverlayHostCalls::emit(OverlayEvent::Kind kind, const std::string& path, bool ok, int error,
                            const struct stat* st) {
  if (observer_ == nullptr) return;
  OverlayEvent event;
  event.kind = kind;
  event.path = path;
  event.ok = ok;
  event.error = error;
  if (st != nullptr) {
    event.directory = S_ISDIR(st->st_mode);
    event.length = static_cast<uint64_t>(st->st_size);
  }
  observer_->overlay_event(event);
}

std::optional<OverlayHostCalls::Identity> OverlayHostCalls::identity_of_fd(int fd) {
  if (const DescriptionRef* d = slot(fd)) return (*d)->id;
  struct stat st {};
  int rc = fd == AT_FDCWD ? real_.fstatat(AT_FDCWD, ".", &st, 0) : real_.fstat(fd, &st);
  if (rc != 0) return std::nullopt;
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A directory whose identity the host cannot give is a failure of the call
// that asked: without it the run's changes there cannot be told apart.
bool OverlayHostCalls::state_of(int dir_fd, bool make, DirectoryState*& out) {
  out = nullptr;
  Description* d = description_of(dir_fd);
  if (d != nullptr && d->state != nullptr) {
    out = d->state;
    return true;
  }
  auto id = identity_of_fd(dir_fd);
  if (!id) return false;
  auto it = directories_.find(*id);
  if (it != directories_.end()) {
    out = &it->second;
  } else if (make) {
    out = &directories_[*id];
  }
  // The states are never removed, and a map keeps its elements in place.
  if (d != nullptr && d->directory) d->state = out;
  return true;
}

OverlayHostCalls::Description* OverlayHostCalls::description_of(int fd) {
  const DescriptionRef* d = slot(fd);
  return d == nullptr ? nullptr : d->get();
}

OverlayHostCalls::MemoryFile* OverlayHostCalls::memory_of(Description& d) {
  if (d.memory) return d.memory.get();
  if (d.directory) return nullptr;
  auto it = changed_real_.find(d.id);
  if (it == changed_real_.end()) return nullptr;
  d.memory = it->second;
  return d.memory.get();
}

void OverlayHostCalls::adjust(struct stat& st) {
  const Identity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (S_ISDIR(st.st_mode)) {
    auto it = directories_.find(id);
    if (it != directories_.end()) it->second.real_ctime = st.st_ctim;
    if (it != directories_.end() && it->second.changed && later(*it->second.changed, st.st_ctim)) {
      st.st_ctim = *it->second.changed;
      st.st_mtim = *it->second.changed;
    }
    return;
  }
  if (auto it = changed_real_.find(id); it != changed_real_.end()) {
    st = it->second->st;
    return;
  }
  // Only a file with other names left can be seen after the run removed one.
  if (st.st_nlink < 2) return;
  if (auto it = unlinked_names_.find(id); it != unlinked_names_.end()) {
    st.st_nlink = st.st_nlink > static_cast<nlink_t>(it->second) ? st.st_nlink - it->second : 0;
  }
}

int OverlayHostCalls::adopt(int real_fd, DescriptionRef description) {
  ++description->refs;
  if (static_cast<std::size_t>(real_fd) >= descriptors_.size()) descriptors_.resize(static_cast<std::size_t>(real_fd) + 1);
  if (!descriptors_[real_fd]) ++descriptor_count_;
  descriptors_[real_fd] = std::move(description);
  return real_fd;
}

int OverlayHostCalls::resolve_parent(int dir_fd, const char* path, Parent& parent) {
  std::string_view text(path);
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    parent.fd = dir_fd;
    parent.name = std::string(text);
    return 0;
  }
  std::string directory(text.substr(0, slash == 0 ? 1 : slash));
  parent.name = std::string(text.substr(slash + 1));
  int fd = real_.openat(dir_fd, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  parent.fd = fd;
  parent.owned = true;
  return 0;
}

void OverlayHostCalls::release_parent(Parent& parent) {
  if (parent.owned) {
    int saved = errno;
    real_.close(parent.fd);
    errno = saved;
  }
  parent = Parent{};
}

// What the host would refuse an open for writing of the file open on fd:
// a read-only mount, an immutable or append-only file, missing permission.
int OverlayHostCalls::write_refusal(int fd, const struct stat& st, int flags, const struct statx* known) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return 0;
  struct statx sx {};
  bool have_statx = known != nullptr;
  if (known != nullptr) {
    sx = *known;
  } else {
    have_statx = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0;
  }
  if (overrides_permissions_) {
    // Permission bits do not stop this process; only the mount and the
    // inode flags can.
    std::optional<uint64_t> mount;
    if (have_statx && (sx.stx_mask & STATX_MNT_ID)) mount = sx.stx_mnt_id;
    if (read_only_mount(fd, mount)) return EROFS;
  } else if (::faccessat(AT_FDCWD, proc_path(fd).c_str(), W_OK, AT_EACCESS) != 0) {
    // As the open would answer: EROFS, EPERM for an immutable file, EACCES.
    return errno;
  }
  if (have_statx && (sx.stx_attributes_mask & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE))) {
    const uint64_t held = sx.stx_attributes & sx.stx_attributes_mask;
    if (held & STATX_ATTR_IMMUTABLE) return EPERM;
    if ((held & STATX_ATTR_APPEND) && !(flags & O_APPEND)) return EPERM;
    return 0;
  }
  int attributes = inode_flags(fd);
  if ((attributes & FS_IMMUTABLE_FL) || ((attributes & FS_APPEND_FL) && !(flags & O_APPEND))) return EPERM;
  return 0;
}

// Whether the host would let the run make (or remove) an entry in the
// directory; asked once per directory, as nothing the run does changes it.
int OverlayHostCalls::directory_refusal(int dir_fd, DirectoryState& dir, bool unlink) {
  std::optional<int>& cached = unlink ? dir.unlink_refusal : dir.create_refusal;
  if (cached) return *cached;
  const std::string where = dir_fd == AT_FDCWD ? std::string(".") : proc_path(dir_fd);
  int refusal = 0;
  if (::faccessat(AT_FDCWD, where.c_str(), W_OK | X_OK, AT_EACCESS) != 0) refusal = errno;
  if (refusal == 0) {
    int fd = real_.openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) {
      int attributes = inode_flags(fd);
      real_.close(fd);
      if ((attributes & FS_IMMUTABLE_FL) || (unlink && (attributes & FS_APPEND_FL))) refusal = EPERM;
    }
  }
  cached = refusal;
  return refusal;
}

// A change of the run moves the directory's change time one nanosecond past
// the later of its real one and the run's last: a new time for every change,
// so that an index of the directory sees it, yet never one of the current
// clock tick, which would make every index built after it look racy and be
// thrown away. A real change by someone else still shows, as its time is
// the later one.
void OverlayHostCalls::touch_directory(int dir_fd, DirectoryState& dir) {
  struct timespec base {};
  if (dir.real_ctime) {
    base = *dir.real_ctime;
  } else {
    struct stat st {};
    int rc = dir_fd == AT_FDCWD ? real_.fstatat(AT_FDCWD, ".", &st, 0) : real_.fstat(dir_fd, &st);
    if (rc == 0) base = st.st_ctim;
  }
  if (dir.changed && !later(base, *dir.changed)) base = *dir.changed;
  if (++base.tv_nsec >= 1000000000L) {
    base.tv_nsec = 0;
    ++base.tv_sec;
  }
  dir.changed = base;
}

int OverlayHostCalls::create_in(int dir_fd, DirectoryState& dir, const std::string& name, mode_t mode, int flags) {
  if (int refusal = directory_refusal(dir_fd, dir, false); refusal != 0) {
    emit(OverlayEvent::Kind::Create, entry_path(dir_fd, name), false, refusal, nullptr);
    errno = refusal;
    return -1;
  }
  struct stat dir_st {};
  int rc = dir_fd == AT_FDCWD ? real_.fstatat(AT_FDCWD, ".", &dir_st, 0) : real_.fstat(dir_fd, &dir_st);
  if (rc != 0) return -1;
  const uint64_t device = static_cast<uint64_t>(dir_st.st_dev);
  if (!free_at_start_.count(device)) free_at_start_[device] = free_space_(dir_fd == AT_FDCWD ? -1 : dir_fd);
  int placeholder = real_.openat(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC, 0);
  if (placeholder < 0) return -1;

  auto file = std::make_shared<MemoryFile>();
  struct stat& st = file->st;
  st.st_dev = dir_st.st_dev;
  // Far above the inode numbers a file system hands out, so that a made
  // file never shares the identity of a real one.
  st.st_ino = static_cast<ino_t>(0xFFFFFFFF00000000ull + ++next_inode_);
  st.st_mode = S_IFREG | (mode & ~umask_ & 07777);
  st.st_nlink = 1;
  st.st_uid = euid_;
  st.st_gid = (dir_st.st_mode & S_ISGID) ? dir_st.st_gid : ::getegid();
  st.st_blksize = dir_st.st_blksize;
  stamp(st.st_mtim);
  st.st_atim = st.st_ctim = st.st_mtim;
  dir.changes[name] = file;
  dir.created_order.push_back(name);
  touch_directory(dir_fd, dir);

  auto description = std::make_shared<Description>();
  description->id = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  description->memory = file;
  description->access = access_of(flags);
  description->append = (flags & O_APPEND) != 0;
  description->path = entry_path(dir_fd, name);
  emit(OverlayEvent::Kind::Create, description->path, true, 0, &st);
  return adopt(placeholder, std::move(description));
}

int OverlayHostCalls::open_in(int dir_fd, const std::string& name, int flags, mode_t mode) {
  DirectoryState* dir = nullptr;
  if (!special_name(name) && !state_of(dir_fd, false, dir)) return -1;
  const FileRef* change = dir != nullptr ? dir->change(name) : nullptr;
  if (change != nullptr) {
    if (*change) {
      const FileRef made = *change;
      MemoryFile& file = *made;
      int refusal = 0;
      if ((flags & O_CREAT) && (flags & O_EXCL)) {
        refusal = EEXIST;
      } else if (flags & O_DIRECTORY) {
        refusal = ENOTDIR;
      } else if (writes(flags) && euid_ != 0 &&
                 !(file.st.st_uid == euid_ ? (file.st.st_mode & S_IWUSR) : (file.st.st_mode & S_IWOTH))) {
        refusal = EACCES;
      }
      if (refusal != 0) {
        emit(OverlayEvent::Kind::Open, entry_path(dir_fd, name), false, refusal, &file.st);
        errno = refusal;
        return -1;
      }
      int placeholder = real_.openat(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC, 0);
      if (placeholder < 0) return -1;
      if ((flags & O_TRUNC) && writes(flags)) {
        file.bytes.clear();
        file.st.st_size = 0;
        stamp(file.st.st_mtim);
        file.st.st_ctim = file.st.st_mtim;
      }
      auto description = std::make_shared<Description>();
      description->id = Identity{static_cast<uint64_t>(file.st.st_dev), static_cast<uint64_t>(file.st.st_ino)};
      description->memory = made;
      description->access = (flags & O_PATH) ? O_RDONLY : access_of(flags);
      description->append = (flags & O_APPEND) != 0;
      description->path = entry_path(dir_fd, name);
      emit(OverlayEvent::Kind::Open, description->path, true, 0, &file.st);
      return adopt(placeholder, std::move(description));
    }
    if (flags & O_CREAT) return create_in(dir_fd, *dir, name, mode, flags);
    emit(OverlayEvent::Kind::Open, entry_path(dir_fd, name), false, ENOENT, nullptr);
    errno = ENOENT;
    return -1;
  }
  if ((flags & O_CREAT) && !special_name(name)) {
    struct stat st {};
    if (real_.fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (flags & O_EXCL) {
        errno = EEXIST;
        return -1;
      }
    } else if (errno == ENOENT) {
      DirectoryState* made = nullptr;
      if (!state_of(dir_fd, true, made)) return -1;
      return create_in(dir_fd, *made, name, mode, flags);
    } else {
      return -1;
    }
  }
  int fd = real_.openat(dir_fd, name.c_str(), read_only_flags(flags), 0);
  if (fd < 0 && errno == EACCES && writes(flags)) {
    // A file the caller may write but not read: its description is enough.
    fd = real_.openat(dir_fd, name.c_str(), O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY)) | O_CLOEXEC, 0);
  }
  if (fd < 0) {
    int err = errno;
    emit(OverlayEvent::Kind::Open, observer_ ? entry_path(dir_fd, name) : std::string(), false, err, nullptr);
    errno = err;
    return -1;
  }
  struct stat st {};
  // An open for writing needs the inode flags too: one statx gives both.
  struct statx sx {};
  const bool have_statx = writes(flags) &&
                          ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0 &&
                          (sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS;
  if (have_statx) {
    stat_of(sx, st);
  } else if (real_.fstat(fd, &st) != 0) {
    int err = errno;
    real_.close(fd);
    errno = err;
    return -1;
  }
  if (writes(flags)) {
    if (int refusal = write_refusal(fd, st, flags, have_statx ? &sx : nullptr); refusal != 0) {
      real_.close(fd);
      emit(OverlayEvent::Kind::Open, observer_ ? entry_path(dir_fd, name) : std::string(), false, refusal, &st);
      errno = refusal;
      return -1;
    }
  }
  auto description = std::make_shared<Description>();
  description->directory = S_ISDIR(st.st_mode);
  description->id = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  description->access = (flags & O_PATH) ? O_RDONLY : access_of(flags);
  description->append = (flags & O_APPEND) != 0;
  if (description->directory || observer_) description->path = entry_path(dir_fd, name);
  adopt(fd, description);
  adjust(st);
  if (!description->directory) description->opened_stat = st;
  emit(OverlayEvent::Kind::Open, description->path, true, 0, &st);
  if ((flags & O_TRUNC) && writes(flags) && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int OverlayHostCalls::openat(int dir_fd, const char* path, int flags, mode_t mode) {
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  int fd = open_in(parent.fd, parent.name.empty() ? std::string(".") : parent.name, flags, mode);
  release_parent(parent);
  return fd;
}

int OverlayHostCalls::openat_beneath(int root_fd, const char* path, int flags) {
  int fd = real_.openat_beneath(root_fd, path, read_only_flags(flags));
  if (fd < 0 && errno == EACCES && writes(flags)) fd = real_.openat_beneath(root_fd, path, O_PATH | (flags & O_DIRECTORY));
  if (fd < 0) return -1;
  struct stat st {};
  if (real_.fstat(fd, &st) != 0) {
    int err = errno;
    real_.close(fd);
    errno = err;
    return -1;
  }
  // The walk went through the real names; the target's own name decides
  // whether the run has removed or replaced it since.
  const std::string target = path_of_fd(fd);
  if (!S_ISDIR(st.st_mode)) {
    Parent parent;
    if (resolve_parent(AT_FDCWD, target.c_str(), parent) != 0) {
      int err = errno;
      real_.close(fd);
      errno = err;
      return -1;
    }
    {
      DirectoryState* dir = nullptr;
      if (!state_of(parent.fd, false, dir)) {
        int err = errno;
        release_parent(parent);
        real_.close(fd);
        errno = err;
        return -1;
      }
      const FileRef* change = dir != nullptr ? dir->change(parent.name) : nullptr;
      const bool made = change != nullptr && *change;
      const bool gone = change != nullptr && !*change;
      if (made || gone) {
        real_.close(fd);
        int answer = made ? open_in(parent.fd, parent.name, flags & ~(O_CREAT | O_EXCL), 0) : -1;
        int err = errno;
        release_parent(parent);
        if (!made) {
          emit(OverlayEvent::Kind::Open, target, false, ENOENT, nullptr);
          err = ENOENT;
        }
        errno = err;
        return answer;
      }
      release_parent(parent);
    }
  }
  if (writes(flags)) {
    if (int refusal = write_refusal(fd, st, flags); refusal != 0) {
      real_.close(fd);
      emit(OverlayEvent::Kind::Open, target, false, refusal, &st);
      errno = refusal;
      return -1;
    }
  }
  auto description = std::make_shared<Description>();
  description->directory = S_ISDIR(st.st_mode);
  description->id = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  description->access = (flags & O_PATH) ? O_RDONLY : access_of(flags);
  description->append = (flags & O_APPEND) != 0;
  description->path = target;
  adopt(fd, description);
  adjust(st);
  emit(OverlayEvent::Kind::Open, target, true, 0, &st);
  return fd;
}

int OverlayHostCalls::close(int fd) {
  forget(fd);
  return real_.close(fd);
}

int OverlayHostCalls::duplicate(int fd, int lowest) {
  int copy = real_.duplicate(fd, lowest);
  if (copy < 0) return -1;
  if (const DescriptionRef* d = slot(fd)) adopt(copy, *d);
  return copy;
}

int OverlayHostCalls::fstat(int fd, struct stat* st) {
  if (Description* d = description_of(fd)) {
    if (MemoryFile* file = memory_of(*d)) {
      *st = file->st;
      return 0;
    }
    // The open has just looked: the caller's look right after it is that one.
    if (d->opened_stat) {
      *st = *d->opened_stat;
      d->opened_stat.reset();
      return 0;
    }
  }
  if (real_.fstat(fd, st) != 0) return -1;
  adjust(*st);
  return 0;
}

int OverlayHostCalls::fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  int rc = 0;
  int err = 0;
  DirectoryState* dir = nullptr;
  if (!special_name(parent.name) && !state_of(parent.fd, false, dir)) {
    err = errno;
    release_parent(parent);
    errno = err;
    return -1;
  }
  const FileRef* change = dir != nullptr ? dir->change(parent.name) : nullptr;
  if (change != nullptr && *change) {
    *st = (*change)->st;
  } else if (change != nullptr) {
    rc = -1;
    err = ENOENT;
  } else {
    const char* name = parent.name.empty() ? "." : parent.name.c_str();
    rc = real_.fstatat(parent.fd, name, st, flags);
    err = errno;
    if (rc == 0) adjust(*st);
  }
  if (observer_ != nullptr && (rc != 0 || observer_->wants_looks()) && !special_name(parent.name)) {
    emit(OverlayEvent::Kind::Look, entry_path(parent.fd, parent.name), rc == 0, rc == 0 ? 0 : err,
         rc == 0 ? st : nullptr);
  }
  release_parent(parent);
  errno = err;
  return rc;
}

ssize_t OverlayHostCalls::read(int fd, void* buffer, std::size_t count) {
  Description* d = description_of(fd);
  MemoryFile* file = d ? memory_of(*d) : nullptr;
  if (file == nullptr) return real_.read(fd, buffer, count);
  if (d->access == O_WRONLY) {
    errno = EBADF;
    return -1;
  }
  ssize_t n = pread(fd, buffer, count, static_cast<off_t>(d->offset));
  if (n > 0) d->offset += static_cast<uint64_t>(n);
  return n;
}

ssize_t OverlayHostCalls::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  Description* d = description_of(fd);
  MemoryFile* file = d ? memory_of(*d) : nullptr;
  if (file == nullptr) return real_.pread(fd, buffer, count, offset);
  if (d->access == O_WRONLY || offset < 0) {
    errno = offset < 0 ? EINVAL : EBADF;
    return -1;
  }
  const uint64_t at = static_cast<uint64_t>(offset);
  if (at >= file->bytes.size()) return 0;
  std::size_t n = std::min<uint64_t>(count, file->bytes.size() - at);
  std::memcpy(buffer, file->bytes.data() + at, n);
  return static_cast<ssize_t>(n);
}

// Brings a real file's first `keep` bytes into memory, where every later
// change of the run goes; other descriptors of the file see them too.
int OverlayHostCalls::materialise(int fd, Description& d) {
  if (memory_of(d) != nullptr) return 0;
  struct stat st {};
  if (real_.fstat(fd, &st) != 0) return -1;
  auto file = std::make_shared<MemoryFile>();
  file->from_real = true;
  file->st = st;
  adjust(file->st);
  file->st.st_size = st.st_size;
  const uint64_t device = static_cast<uint64_t>(st.st_dev);
  if (!free_at_start_.count(device)) free_at_start_[device] = free_space_(fd);
  file->bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  int source = fd;
  int reopened = -1;
  while (done < file->bytes.size()) {
    ssize_t n = real_.pread(source, file->bytes.data() + done, file->bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EBADF && reopened < 0) {
      reopened = real_.openat(AT_FDCWD, proc_path(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
      if (reopened < 0) return -1;
      source = reopened;
      continue;
    }
    if (n < 0) {
      int err = errno;
      if (reopened >= 0) real_.close(reopened);
      errno = err;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (reopened >= 0) real_.close(reopened);
  file->bytes.resize(done);
  file->st.st_size = static_cast<off_t>(done);
  changed_real_[d.id] = file;
  d.memory = file;
  return 0;
}

void OverlayHostCalls::note_growth(int fd, uint64_t before, uint64_t after) {
  (void)fd;
  if (after <= before) return;
  Description* d = description_of(fd);
  if (d == nullptr) return;
  const uint64_t device = d->id.device;
  const uint64_t was = grown_[device];
  const uint64_t now = was + (after - before);
  grown_[device] = now;
  auto free = free_at_start_.find(device);
  if (free != free_at_start_.end() && free->second && was <= *free->second && now > *free->second) {
    ++space_shortfalls_;
  }
}

ssize_t OverlayHostCalls::write_memory(Description& d, const void* buffer, std::size_t count, uint64_t at, int fd) {
  if (d.directory || d.access == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  if (materialise(fd, d) != 0) return -1;
  MemoryFile& file = *d.memory;
  if (d.append) at = file.bytes.size();
  const uint64_t before = file.bytes.size();
  if (at + count > file.bytes.size()) file.bytes.resize(static_cast<std::size_t>(at + count));
  if (count > 0) std::memcpy(file.bytes.data() + at, buffer, count);
  file.st.st_size = static_cast<off_t>(file.bytes.size());
  file.st.st_blocks = static_cast<blkcnt_t>((file.bytes.size() + 511) / 512);
  stamp(file.st.st_mtim);
  file.st.st_ctim = file.st.st_mtim;
  note_growth(fd, before, file.bytes.size());
  return static_cast<ssize_t>(count);
}

ssize_t OverlayHostCalls::write(int fd, const void* buffer, std::size_t count) {
  Description* d = description_of(fd);
  // A descriptor the overlay did not hand out is a standard stream of the
  // caller's, not part of the tree.
  if (d == nullptr) return real_.write(fd, buffer, count);
  ssize_t n = write_memory(*d, buffer, count, d->offset, fd);
  if (n > 0) d->offset = (d->append ? d->memory->bytes.size() : d->offset + static_cast<uint64_t>(n));
  return n;
}

ssize_t OverlayHostCalls::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  Description* d = description_of(fd);
  if (d == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return write_memory(*d, buffer, count, static_cast<uint64_t>(offset), fd);
}

off_t OverlayHostCalls::lseek(int fd, off_t offset, int whence) {
  Description* d = description_of(fd);
  MemoryFile* file = d ? memory_of(*d) : nullptr;
  if (file == nullptr) return real_.lseek(fd, offset, whence);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(d->offset)
                 : whence == SEEK_END ? static_cast<int64_t>(file->bytes.size()) : -1;
  if (base < 0 || base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  d->offset = static_cast<uint64_t>(base + offset);
  return static_cast<off_t>(d->offset);
}

int OverlayHostCalls::ftruncate(int fd, off_t length) {
  Description* d = description_of(fd);
  if (d == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (d->directory || d->access == O_RDONLY || length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (memory_of(*d) == nullptr) {
    // Only the bytes below the new length are needed: a file cut to 0 is
    // never read at all.
    struct stat st {};
    if (real_.fstat(fd, &st) != 0) return -1;
    if (length == 0) {
      const uint64_t device = static_cast<uint64_t>(st.st_dev);
      if (!free_at_start_.count(device)) free_at_start_[device] = free_space_(fd);
      auto file = std::make_shared<MemoryFile>();
      file->from_real = true;
      file->st = st;
      adjust(file->st);
      changed_real_[d->id] = file;
      d->memory = file;
    } else if (materialise(fd, *d) != 0) {
      return -1;
    }
  }
  MemoryFile& file = *d->memory;
  const uint64_t before = file.bytes.size();
  file.bytes.resize(static_cast<std::size_t>(length));
  file.st.st_size = length;
  file.st.st_blocks = static_cast<blkcnt_t>((file.bytes.size() + 511) / 512);
  stamp(file.st.st_mtim);
  file.st.st_ctim = file.st.st_mtim;
  note_growth(fd, before, file.bytes.size());
  return 0;
}

int OverlayHostCalls::fchmod(int fd, mode_t mode) {
  Description* d = description_of(fd);
  if (d == nullptr) {
    errno = EBADF;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  if (euid_ != 0 && st.st_uid != euid_) {
    errno = EPERM;
    return -1;
  }
  if (memory_of(*d) == nullptr) {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
      errno = EROFS;
      return -1;
    }
    if (inode_flags(fd) & (FS_IMMUTABLE_FL | FS_APPEND_FL)) {
      errno = EPERM;
      return -1;
    }
    if (materialise(fd, *d) != 0) return -1;
  }
  MemoryFile& file = *d->memory;
  file.st.st_mode = (file.st.st_mode & S_IFMT) | (mode & 07777);
  stamp(file.st.st_ctim);
  return 0;
}

int OverlayHostCalls::unlink_in(int dir_fd, const std::string& name) {
  DirectoryState* dir = nullptr;
  if (!state_of(dir_fd, true, dir)) return -1;
  const FileRef* change = dir->change(name);
  if (change != nullptr && *change) {
    const FileRef file = *change;
    if (int refusal = directory_refusal(dir_fd, *dir, true); refusal != 0) {
      emit(OverlayEvent::Kind::Unlink, entry_path(dir_fd, name), false, refusal, &file->st);
      errno = refusal;
      return -1;
    }
    // Gone again: a real entry of the name was removed before it was made.
    dir->changes[name] = nullptr;
    auto made_at = std::find(dir->created_order.rbegin(), dir->created_order.rend(), name);
    if (made_at != dir->created_order.rend()) dir->created_order.erase(std::next(made_at).base());
    file->st.st_nlink = 0;
    stamp(file->st.st_ctim);
    touch_directory(dir_fd, *dir);
    emit(OverlayEvent::Kind::Unlink, entry_path(dir_fd, name), true, 0, &file->st);
    return 0;
  }
  if (change != nullptr) {
    emit(OverlayEvent::Kind::Unlink, entry_path(dir_fd, name), false, ENOENT, nullptr);
    errno = ENOENT;
    return -1;
  }
  // One statx gives both the entry and its inode flags.
  struct stat st {};
  struct statx sx {};
  const bool have_statx =
      ::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS;
  if (have_statx) {
    stat_of(sx, st);
  } else if (real_.fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    emit(OverlayEvent::Kind::Unlink, entry_path(dir_fd, name), false, err, nullptr);
    errno = err;
    return -1;
  }
  int refusal = S_ISDIR(st.st_mode) ? EISDIR : directory_refusal(dir_fd, *dir, true);
  if (refusal == 0 && euid_ != 0) {
    struct stat dir_st {};
    if (fstat(dir_fd, &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) && st.st_uid != euid_ && dir_st.st_uid != euid_) {
      refusal = EPERM;
    }
  }
  if (refusal == 0 && S_ISREG(st.st_mode)) {
    if (have_statx) {
      const uint64_t held = sx.stx_attributes & sx.stx_attributes_mask;
      if (held & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) refusal = EPERM;
    } else {
      int fd = real_.openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
      if (fd >= 0) {
        if (inode_flags(fd) & (FS_IMMUTABLE_FL | FS_APPEND_FL)) refusal = EPERM;
        real_.close(fd);
      }
    }
  }
  adjust(st);
  if (refusal != 0) {
    emit(OverlayEvent::Kind::Unlink, entry_path(dir_fd, name), false, refusal, &st);
    errno = refusal;
    return -1;
  }
  dir->changes[name] = nullptr;
  const Identity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  ++unlinked_names_[id];
  if (auto it = changed_real_.find(id); it != changed_real_.end()) {
    if (it->second->st.st_nlink > 0) --it->second->st.st_nlink;
    stamp(it->second->st.st_ctim);
  }
  touch_directory(dir_fd, *dir);
  emit(OverlayEvent::Kind::Unlink, entry_path(dir_fd, name), true, 0, &st);
  return 0;
}

int OverlayHostCalls::unlinkat(int dir_fd, const char* path, int flags) {
  if (flags & AT_REMOVEDIR) {
    // The layer never removes a directory, and the overlay keeps no record
    // of one removed: refused as a host without the right would.
    errno = EPERM;
    return -1;
  }
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  if (special_name(parent.name)) {
    release_parent(parent);
    errno = EISDIR;
    return -1;
  }
  int rc = unlink_in(parent.fd, parent.name);
  release_parent(parent);
  return rc;
}

bool OverlayHostCalls::conflicting_lock(const Description& d, short type, const Description** holder) const {
  for (const DescriptionRef& other : descriptors_) {
    if (!other || other.get() == &d || other->id != d.id || other->lock_type == F_UNLCK) continue;
    if (type == F_WRLCK || other->lock_type == F_WRLCK) {
      if (holder != nullptr) *holder = other.get();
      return true;
    }
  }
  return false;
}

// Whole-file open-file-description locks, the only ones the layer takes,
// kept here; the host is only asked whether another process holds one.
int OverlayHostCalls::lock(int fd, int command, struct flock* lock) {
  Description* d = description_of(fd);
  if (d == nullptr) {
    errno = EBADF;
    return -1;
  }
  const bool in_memory_only = d->memory && !d->memory->from_real;
  if (command == F_OFD_GETLK) {
    const Description* holder = nullptr;
    if (conflicting_lock(*d, lock->l_type, &holder)) {
      lock->l_type = holder->lock_type;
      lock->l_whence = SEEK_SET;
      lock->l_start = 0;
      lock->l_len = 0;
      lock->l_pid = -1;
      return 0;
    }
    if (in_memory_only) {
      lock->l_type = F_UNLCK;
      return 0;
    }
    return real_.lock(fd, F_OFD_GETLK, lock);
  }
  if (command != F_OFD_SETLK && command != F_OFD_SETLKW) {
    errno = EINVAL;
    return -1;
  }
  if (lock->l_type == F_UNLCK) {
    d->lock_type = F_UNLCK;
    return 0;
  }
  if ((lock->l_type == F_WRLCK && d->access == O_RDONLY) || (lock->l_type == F_RDLCK && d->access == O_WRONLY)) {
    errno = EBADF;
    return -1;
  }
  if (conflicting_lock(*d, lock->l_type, nullptr)) {
    errno = EAGAIN;
    return -1;
  }
  if (!in_memory_only) {
    struct flock probe = *lock;
    if (real_.lock(fd, F_OFD_GETLK, &probe) != 0) return -1;
    if (probe.l_type != F_UNLCK) {
      errno = EAGAIN;
      return -1;
    }
  }
  d->lock_type = lock->l_type;
  return 0;
}

ssize_t OverlayHostCalls::fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  Description* d = description_of(fd);
  if (d != nullptr && d->memory && !d->memory->from_real) {
    errno = ENODATA;
    return -1;
  }
  return real_.fgetxattr(fd, name, value, size);
}

ssize_t OverlayHostCalls::getxattrat(int dir_fd, const char* path, const char* name, void* value,
                                     std::size_t size) {
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  DirectoryState* dir = nullptr;
  ssize_t n = 0;
  int err = 0;
  if (!special_name(parent.name) && !state_of(parent.fd, false, dir)) {
    n = -1;
    err = errno;
  } else if (const FileRef* change = dir != nullptr ? dir->change(parent.name) : nullptr; change && *change) {
    n = -1;
    err = ENODATA;
  } else if (change != nullptr) {
    n = -1;
    err = ENOENT;
  } else {
    n = real_.getxattrat(parent.fd, parent.name.empty() ? "." : parent.name.c_str(), name, value, size);
    err = errno;
  }
  release_parent(parent);
  errno = err;
  return n;
}

int OverlayHostCalls::read_directory(int dir_fd, std::vector<HostDirEntry>& entries) {
  if (real_.read_directory(dir_fd, entries) != 0) return -1;
  DirectoryState* dir = nullptr;
  if (!state_of(dir_fd, false, dir)) {
    entries.clear();
    return -1;
  }
  if (dir == nullptr) return 0;
  if (!dir->changes.empty()) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const HostDirEntry& e) { return dir->changes.count(e.name) > 0; }),
                  entries.end());
  }
  for (const std::string& name : dir->created_order) entries.push_back(HostDirEntry{name, DT_REG});
  return 0;
}

int OverlayHostCalls::list_directory(const std::string& path, std::vector<HostDirEntry>& entries) {
  int fd = real_.openat(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = read_directory(fd, entries);
  int err = errno;
  real_.close(fd);
  errno = err;
  return rc;
}

// Nothing of the run reaches the disk, so there is nothing to flush.
int OverlayHostCalls::syncfs(int fd) {
  (void)fd;
  return 0;
}

int OverlayHostCalls::canonical_path(const char* path, std::string& out) { return real_.canonical_path(path, out); }

int OverlayHostCalls::working_directory(std::string& out) { return real_.working_directory(out); }

}  // namespace kormix::platform
