/*
 * Makes the host's system calls in two layers. The lower one, PosixHostCalls, turns each request
 * into the matching Linux call, with fallbacks where a kernel or descriptor does not support it.
 * The upper one, Host, repeats interrupted calls and moves newly opened descriptors off the
 * numbers of the standard streams. Both report failure as -1 with errno set, and the repeat
 * depends on that, so any cleanup between a failing call and its return has to preserve errno.
 */
#include "platform/host_calls.h"

#include <dirent.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace kormix::platform {

namespace {

#if defined(__x86_64__) || defined(__aarch64__)
constexpr long kGetxattratCall = 464;  // Linux 6.13; older headers do not name it
// The argument block the kernel reads by address, passed along with its size. The order and widths
// of the fields are the kernel's interface: 8 + 4 + 4 bytes, 16 in all without padding.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Whether the kernel lacks getxattrat: one answer for the whole process.
// It is no member of the table also because the sanitizer build checks the
// first access to a member with a pipe, which a run at its descriptor limit
// cannot open: the check would then report the table itself as invalid.
std::atomic<bool> getxattrat_unavailable{false};
#endif

// Descriptor 7 gives /proc/self/fd/7. Following that link reaches the open file itself, but it
// needs a mounted /proc.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Frees what the C library allocated for its caller.
struct FreeBuffer {
  // realpath and getcwd hand out malloc memory, so it must go back through free, not delete.
  void operator()(char* p) const { std::free(p); }
};

// closedir also closes the descriptor that fdopendir took over.
struct CloseDirectory {
  void operator()(DIR* d) const { closedir(d); }
};

// Holds no state of its own, so one instance can serve every Host. Interrupted calls are not
// repeated at this level.
class PosixHostCalls final : public HostCalls {
 public:
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    return ::openat(dir_fd, path, flags, mode);
  }
  // Opens path only if its resolution stays under root_fd; an absolute path or a .. that climbs
  // out is refused by the kernel. Close-on-exec is added here, whereas openat passes the caller's
  // flags as they are.
  int openat_beneath(int root_fd, const char* path, int flags) override {
#ifdef SYS_openat2
    // Zeroed in full, since the kernel rejects a mode that is set without a creating flag.
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root_fd, path, &how, sizeof how));
#else
    (void)root_fd;
    (void)path;
    (void)flags;
    // The same errno a kernel without openat2 gives, so callers see one kind of absence.
    errno = ENOSYS;
    return -1;
#endif
  }
  int close(int fd) override { return ::close(fd); }
  // Returns the lowest free number that is at least lowest, with close-on-exec set on the copy.
  int duplicate(int fd, int lowest) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fstatat(int dir_fd, const char* path, struct stat* st, int flags) override {
    return ::fstatat(dir_fd, path, st, flags);
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override { return ::read(fd, buffer, count); }
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override {
    return ::pread(fd, buffer, count, offset);
  }
  ssize_t write(int fd, const void* buffer, std::size_t count) override { return ::write(fd, buffer, count); }
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override {
    return ::pwrite(fd, buffer, count, offset);
  }
  off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int unlinkat(int dir_fd, const char* path, int flags) override { return ::unlinkat(dir_fd, path, flags); }
  int lock(int fd, int command, struct flock* lock) override { return ::fcntl(fd, command, lock); }

  ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) override {
    ssize_t n = ::fgetxattr(fd, name, value, size);
    // An O_PATH descriptor has no attribute calls of its own; its /proc
    // entry names the file it was opened on.
    if (n < 0 && errno == EBADF) n = ::getxattr(proc_path(fd).c_str(), name, value, size);
    return n;
  }

  // Kernels since 6.13 read the attribute relative to the descriptor; older
  // ones (and sandboxes that refuse the call) go through the descriptor's
  // /proc entry, a procfs walk per call.
  ssize_t getxattrat(int dir_fd, const char* path, const char* name, void* value, std::size_t size) override {
#if defined(__x86_64__) || defined(__aarch64__)
    // Relaxed order is enough: the flag only goes from false to true and guards no other data. A
    // thread that sees it late makes one more refused call and then falls back as well.
    if (!getxattrat_unavailable.load(std::memory_order_relaxed)) {
      XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
      long n = syscall(kGetxattratCall, dir_fd, path, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
      // Other errors are the answer itself, such as ENODATA for an attribute that is not there,
      // and are returned without trying the older way.
      if (n >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL)) return n;
      getxattrat_unavailable.store(true, std::memory_order_relaxed);
    }
#endif
    // Needs a real descriptor and a path relative to it: 7 and A.TXT give /proc/self/fd/7/A.TXT.
    // The l variant does not follow a final symbolic link, matching the flag in the call above.
    return ::lgetxattr((proc_path(dir_fd) + "/" + path).c_str(), name, value, size);
  }

  // Fills entries with the whole directory or, on failure, leaves it empty.
  int read_directory(int dir_fd, HostDirEntries& entries) override {
    entries.clear();
    // Opened anew, not duplicated: a duplicate would share its read offset with dir_fd, while this
    // scan starts at the first entry and can be closed without touching the caller's descriptor.
    int scan_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0) return -1;
    // Held so that an entry running out of memory closes the scan (and its
    // descriptor) on the way out.
    std::unique_ptr<DIR, CloseDirectory> dir(fdopendir(scan_fd));
    if (dir == nullptr) {
      // close may change errno, and the caller needs the reason fdopendir failed.
      int saved = errno;
      ::close(scan_fd);
      errno = saved;
      return -1;
    }
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared on every turn because storing an entry may have set it.
      errno = 0;
      struct dirent* entry = readdir(dir.get());
      if (entry == nullptr) break;
      // Skips exactly . and .. while names such as .x or ..x are kept.
      if (entry->d_name[0] == '.' &&
          (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0'))) {
        continue;
      }
      entries.push_back(entry->d_name, entry->d_type);
    }
    // Taken before the directory is closed, as closing may overwrite it.
    int read_error = errno;
    dir.reset();
    if (read_error != 0) {
      // A partly read list must not pass for the complete directory.
      entries.clear();
      errno = read_error;
      return -1;
    }
    return 0;
  }

  int syncfs(int fd) override { return ::syncfs(fd); }

  // Every component of path must exist, or realpath fails; out is then left unchanged.
  int canonical_path(const char* path, std::string& out) override {
    // Held so that the copy running out of memory does not leak it.
    const std::unique_ptr<char, FreeBuffer> resolved(::realpath(path, nullptr));
    if (resolved == nullptr) return -1;
    out = resolved.get();
    return 0;
  }

  int working_directory(std::string& out) override {
    // With a null buffer and size 0 the C library allocates as much as the path needs.
    const std::unique_ptr<char, FreeBuffer> cwd(::getcwd(nullptr, 0));
    if (cwd == nullptr) return -1;
    out = cwd.get();
    return 0;
  }

  int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) override {
    return ::statx(dir_fd, path, flags, mask, out);
  }
  int access(int fd, int mode) override {
    // The descriptor is checked through its /proc entry; AT_FDCWD is no real descriptor and has no
    // such entry, so it becomes the current directory. AT_EACCESS asks for the effective user and
    // group, the ones that opening a file goes by. The temporary path string lives until the call
    // returns.
    return ::faccessat(AT_FDCWD, fd == AT_FDCWD ? "." : proc_path(fd).c_str(), mode, AT_EACCESS);
  }
  int inode_flags(int fd, int* flags) override { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }
  int fstatvfs(int fd, struct statvfs* out) override { return ::fstatvfs(fd, out); }
  // Gives the path the kernel now records for fd. For a file that has been unlinked, Linux appends
  // " (deleted)" to it.
  int descriptor_path(int fd, std::string& out) override {
    char buffer[4096];
    const ssize_t n = ::readlink(proc_path(fd).c_str(), buffer, sizeof buffer);
    if (n < 0) return -1;
    // readlink cuts a long path without an error, so a completely filled buffer counts as too
    // long. The longest path returned has 4095 bytes.
    if (static_cast<std::size_t>(n) == sizeof buffer) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // readlink writes no terminating zero, hence the explicit length.
    out.assign(buffer, static_cast<std::size_t>(n));
    return 0;
  }
};

// Repeats f for as long as it fails with EINTR, so f must be fit to run again from the start.
// Closing does not go through here: Linux frees the number even when close is interrupted, and a
// second close could hit a descriptor opened meanwhile.
template <class F>
auto retried(F&& f) {
  for (;;) {
    auto result = f();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// openat2 answers EAGAIN when a rename or mount elsewhere may have disturbed the resolution of a
// .. component. The limit keeps a busy file system from holding the caller forever.
constexpr int kBeneathAttempts = 16;

}  // namespace

// The strings are literals, so the pointer stays valid for the whole run. Unknown, or a value
// outside the enumeration, gives "?".
const char* host_function_name(HostFunction function) {
  switch (function) {
    case HostFunction::Openat: return "openat";
    case HostFunction::OpenatBeneath: return "openat2";
    case HostFunction::Close: return "close";
    case HostFunction::Duplicate: return "dup";
    case HostFunction::Fstat: return "fstat";
    case HostFunction::Fstatat: return "fstatat";
    case HostFunction::Read: return "read";
    case HostFunction::Pread: return "pread";
    case HostFunction::Write: return "write";
    case HostFunction::Pwrite: return "pwrite";
    case HostFunction::Lseek: return "lseek";
    case HostFunction::Ftruncate: return "ftruncate";
    case HostFunction::Fchmod: return "fchmod";
    case HostFunction::Unlinkat: return "unlinkat";
    case HostFunction::Lock: return "fcntl-lock";
    case HostFunction::Fgetxattr: return "fgetxattr";
    case HostFunction::Getxattrat: return "getxattrat";
    case HostFunction::ReadDirectory: return "read-directory";
    case HostFunction::Syncfs: return "syncfs";
    case HostFunction::CanonicalPath: return "realpath";
    case HostFunction::WorkingDirectory: return "getcwd";
    case HostFunction::Statx: return "statx";
    case HostFunction::Access: return "faccessat";
    case HostFunction::InodeFlags: return "ioctl-getflags";
    case HostFunction::Fstatvfs: return "fstatvfs";
    case HostFunction::DescriptorPath: return "readlink-fd";
    case HostFunction::Unknown: break;
  }
  return "?";
}

// Built on the first call, which the language makes thread-safe, and shared by all callers
// afterwards.
HostCalls& posix_host_calls() {
  static PosixHostCalls calls;
  return calls;
}

// If the process was started with standard output closed, an open could return 1, and output meant
// for the stream would land in that file. Such a descriptor is duplicated to 3 or above and the
// low one closed. The copy shares the same open file description, so offset and flags carry over.
// If the duplication fails, the low descriptor is closed too and -1 is returned; a negative fd
// passes through with its errno.
int Host::above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = retried([&] { return calls_->duplicate(fd, 3); });
  // Keeps the errno of a failed duplication from being replaced by that of close.
  int saved = errno;
  calls_->close(fd);
  errno = saved;
  return moved;
}

int Host::openat(int dir_fd, const char* path, int flags, mode_t mode) {
  return above_standard_streams(retried([&] { return calls_->openat(dir_fd, path, flags, mode); }));
}

int Host::openat_beneath(int root_fd, const char* path, int flags) {
  int fd = -1;
  // Only EAGAIN uses up an attempt; interruptions are repeated inside the call. After 16 refusals
  // the caller gets -1 with EAGAIN.
  for (int attempt = 0; attempt < kBeneathAttempts; ++attempt) {
    fd = retried([&] { return calls_->openat_beneath(root_fd, path, flags); });
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return above_standard_streams(fd);
}

int Host::fstat(int fd, struct stat* st) {
  return retried([&] { return calls_->fstat(fd, st); });
}
int Host::fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  return retried([&] { return calls_->fstatat(dir_fd, path, st, flags); });
}
ssize_t Host::read(int fd, void* buffer, std::size_t count) {
  return retried([&] { return calls_->read(fd, buffer, count); });
}
ssize_t Host::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return retried([&] { return calls_->pread(fd, buffer, count, offset); });
}
// A signal that arrives after some bytes were taken yields a short count, not EINTR, so the repeat
// does not send bytes twice. Short counts go back to the caller.
ssize_t Host::write(int fd, const void* buffer, std::size_t count) {
  return retried([&] { return calls_->write(fd, buffer, count); });
}
ssize_t Host::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  return retried([&] { return calls_->pwrite(fd, buffer, count, offset); });
}
off_t Host::lseek(int fd, off_t offset, int whence) {
  return retried([&] { return calls_->lseek(fd, offset, whence); });
}
int Host::ftruncate(int fd, off_t length) {
  return retried([&] { return calls_->ftruncate(fd, length); });
}
int Host::fchmod(int fd, mode_t mode) {
  return retried([&] { return calls_->fchmod(fd, mode); });
}
int Host::unlinkat(int dir_fd, const char* path, int flags) {
  return retried([&] { return calls_->unlinkat(dir_fd, path, flags); });
}
int Host::lock(int fd, int command, struct flock* lock) {
  return retried([&] { return calls_->lock(fd, command, lock); });
}
ssize_t Host::fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return retried([&] { return calls_->fgetxattr(fd, name, value, size); });
}
ssize_t Host::getxattrat(int dir_fd, const char* path, const char* name, void* value, std::size_t size) {
  return retried([&] { return calls_->getxattrat(dir_fd, path, name, value, size); });
}
// A repeat starts over cleanly, because the scan clears entries first.
int Host::read_directory(int dir_fd, HostDirEntries& entries) {
  return retried([&] { return calls_->read_directory(dir_fd, entries); });
}
int Host::syncfs(int fd) {
  return retried([&] { return calls_->syncfs(fd); });
}
int Host::canonical_path(const char* path, std::string& out) {
  return retried([&] { return calls_->canonical_path(path, out); });
}
int Host::working_directory(std::string& out) {
  return retried([&] { return calls_->working_directory(out); });
}

// The caller's lowest alone decides the number here; a result below 3 is not moved.
int Host::duplicate(int fd, int lowest) {
  return retried([&] { return calls_->duplicate(fd, lowest); });
}
int Host::statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) {
  return retried([&] { return calls_->statx(dir_fd, path, flags, mask, out); });
}
int Host::access(int fd, int mode) {
  return retried([&] { return calls_->access(fd, mode); });
}
int Host::inode_flags(int fd, int* flags) {
  return retried([&] { return calls_->inode_flags(fd, flags); });
}
int Host::fstatvfs(int fd, struct statvfs* out) {
  return retried([&] { return calls_->fstatvfs(fd, out); });
}
int Host::descriptor_path(int fd, std::string& out) {
  return retried([&] { return calls_->descriptor_path(fd, out); });
}

}  // namespace kormix::platform
