#include "platform/overlay_host_calls.h"
#include "platform/overlay_support.h"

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

namespace overlay {

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }


int read_only_flags(int flags) {
  if (flags & O_PATH) return flags & (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Never block on a FIFO the caller could open for writing without blocking.
  return O_RDONLY | (flags & (O_DIRECTORY | O_NOFOLLOW)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}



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

}  // namespace overlay

using namespace overlay;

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

std::string OverlayHostCalls::entry_path(int dir_fd, std::string_view name) {
  std::string out;
  entry_path_into(dir_fd, name, out);
  return out;
}

void OverlayHostCalls::entry_path_into(int dir_fd, std::string_view name, std::string& out) {
  if (!name.empty() && name.front() == '/') {
    out.assign(name);
    return;
  }
  std::string asked;  // the directory's path when no description holds it
  const std::string* dir = &asked;
  if (const DescriptionRef* d = slot(dir_fd); d != nullptr && !(*d)->path.empty()) {
    dir = &(*d)->path;
  } else {
    asked = path_of_fd(dir_fd);
  }
  // Written in place: out is mostly a buffer kept from call to call, with
  // room for the path already.
  const std::size_t separator = *dir == "/" ? 0 : 1;
  out.resize(dir->size() + separator + name.size());
  char* at = out.data();
  std::memcpy(at, dir->data(), dir->size());
  if (separator != 0) at[dir->size()] = '/';
  if (!name.empty()) std::memcpy(at + dir->size() + separator, name.data(), name.size());
}

// Most events are read once by the observer and dropped: their paths are
// built in one buffer kept from event to event.
void OverlayHostCalls::emit_at(OverlayEvent::Kind kind, int dir_fd, std::string_view name, bool ok, int error,
                               const struct stat* st) {
  if (observer_ == nullptr) return;
  entry_path_into(dir_fd, name, event_path_);
  emit(kind, event_path_, ok, error, st);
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
    event.read_only = S_ISREG(st->st_mode) && (st->st_mode & S_IWUSR) == 0;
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
  const std::string_view text(path);
  // Most paths the layer gives are a name in its directory: one search of
  // the bytes tells.
  if (std::memchr(text.data(), '/', text.size()) == nullptr) {
    parent.fd = dir_fd;
    parent.name = EntryName(path);
    return 0;
  }
  const auto slash = text.rfind('/');
  std::string directory(text.substr(0, slash == 0 ? 1 : slash));
  parent.name = EntryName(path + slash + 1);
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

int OverlayHostCalls::create_in(int dir_fd, DirectoryState& dir, EntryName name, mode_t mode, int flags) {
  if (int refusal = directory_refusal(dir_fd, dir, false); refusal != 0) {
    emit_at(OverlayEvent::Kind::Create, dir_fd, name.view(), false, refusal, nullptr);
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
  dir.changes[std::string(name.view())] = file;
  dir.created_order.emplace_back(name.view());
  touch_directory(dir_fd, dir);

  auto description = std::make_shared<Description>();
  description->id = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  description->memory = file;
  description->access = access_of(flags);
  description->append = (flags & O_APPEND) != 0;
  description->path = entry_path(dir_fd, name.view());
  emit(OverlayEvent::Kind::Create, description->path, true, 0, &st);
  return adopt(placeholder, std::move(description));
}
}  // namespace kormix::platform
