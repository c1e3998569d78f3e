// The layer's only door to the host file system.
//
// HostCalls is the table of raw calls: one virtual function per POSIX call
// the layer makes, answering exactly as POSIX does (a result, or -1 with
// errno), so that a test can fail or delay any one of them, and a preview can
// answer them without touching the tree. Host is what the rest of the layer
// calls: the same calls with EINTR retried, in this one place, and with the
// other repairs that every call site would otherwise have to remember.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kormix::platform {

// The entries of a directory scan, each a name and its type as the scan
// reported it (a DT_ value; DT_UNKNOWN when the file system does not say).
// The names stand end to end in one buffer: a scan of a large directory
// makes no string per entry.
class HostDirEntries {
 public:
  // A view into the scan: valid until the next push_back or clear.
  struct Entry {
    std::string_view name;
    unsigned char type;
  };
  class Iterator {
   public:
    Iterator(const HostDirEntries* entries, std::size_t i) : entries_(entries), i_(i) {}
    Entry operator*() const { return (*entries_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const HostDirEntries* entries_;
    std::size_t i_;
  };

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Entry operator[](std::size_t i) const {
    const Item& item = items_[i];
    return {std::string_view(names_).substr(item.offset, item.length), item.type};
  }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, items_.size()}; }

  void push_back(std::string_view name, unsigned char type) {
    items_.push_back(Item{static_cast<uint32_t>(names_.size()), static_cast<uint16_t>(name.size()), type});
    names_.append(name);
  }
  void clear() {
    names_.clear();
    items_.clear();
  }
  // Keeps the entries that keep(entry) holds true for, in their order.
  template <typename Keep>
  void keep_if(Keep keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (keep((*this)[i])) items_[kept++] = items_[i];
    }
    items_.resize(kept);
  }

 private:
  // A host name is at most 255 bytes (NAME_MAX).
  struct Item {
    uint32_t offset;
    uint16_t length;
    unsigned char type;
  };
  std::string names_;
  std::vector<Item> items_;
};

// Every call of HostCalls, in the order of the table: what a failure names
// as the call it came from (Unknown where a step does not say which).
enum class HostFunction : uint8_t {
  Openat,
  OpenatBeneath,
  Close,
  Duplicate,
  Fstat,
  Fstatat,
  Read,
  Pread,
  Write,
  Pwrite,
  Lseek,
  Ftruncate,
  Fchmod,
  Unlinkat,
  Lock,
  Fgetxattr,
  Getxattrat,
  ReadDirectory,
  Syncfs,
  CanonicalPath,
  WorkingDirectory,
  Statx,
  Access,
  InodeFlags,
  Fstatvfs,
  DescriptorPath,
  Unknown,
};

// The host's name of the call ("unlinkat"; "?" for Unknown).
const char* host_function_name(HostFunction function);

class HostCalls {
 public:
  virtual ~HostCalls() = default;

  virtual int openat(int dir_fd, const char* path, int flags, mode_t mode) = 0;
  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS from root_fd, so
  // that no link leads out of it; ENOSYS where the host has no openat2.
  virtual int openat_beneath(int root_fd, const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  // fcntl F_DUPFD_CLOEXEC: a new descriptor of fd's file, lowest or above.
  virtual int duplicate(int fd, int lowest) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fstatat(int dir_fd, const char* path, struct stat* st, int flags) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t count) = 0;
  virtual ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* buffer, std::size_t count) = 0;
  virtual ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int unlinkat(int dir_fd, const char* path, int flags) = 0;
  // fcntl with F_OFD_SETLK or F_OFD_GETLK.
  virtual int lock(int fd, int command, struct flock* lock) = 0;
  // The extended attribute name of the file open on fd; fd may be an O_PATH
  // descriptor, and then names the file it was opened on.
  virtual ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) = 0;
  // The same for the entry path in the directory open on dir_fd, without
  // following a final link.
  virtual ssize_t getxattrat(int dir_fd, const char* path, const char* name, void* value, std::size_t size) = 0;
  // Every entry but "." and ".." of the directory open on dir_fd (any
  // descriptor of it, O_PATH too), in the order the host gives them.
  virtual int read_directory(int dir_fd, HostDirEntries& entries) = 0;
  virtual int syncfs(int fd) = 0;
  // The canonical form of path (realpath), and the working directory.
  virtual int canonical_path(const char* path, std::string& out) = 0;
  virtual int working_directory(std::string& out) = 0;

  // The queries only the preview's overlay makes, to answer as the host
  // would without changing anything; the layer itself never calls them.
  virtual int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) = 0;
  // faccessat with AT_EACCESS of the file open on fd (O_PATH too; AT_FDCWD:
  // the working directory), answering as an open would: EACCES, EROFS, EPERM
  // for an immutable file.
  virtual int access(int fd, int mode) = 0;
  // The inode flags (FS_IOC_GETFLAGS) of the file open on fd.
  virtual int inode_flags(int fd, int* flags) = 0;
  virtual int fstatvfs(int fd, struct statvfs* out) = 0;
  // The path of the file open on fd as the host names it now.
  virtual int descriptor_path(int fd, std::string& out) = 0;
};

// The calls of this process's host.
HostCalls& posix_host_calls();

// Forwards every call to another table: a test double derives from it and
// overrides only the calls it wants to break.
class HostCallsWrapper : public HostCalls {
 public:
  explicit HostCallsWrapper(HostCalls& target) : target_(target) {}
  HostCalls& target() { return target_; }

  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    return target_.openat(dir_fd, path, flags, mode);
  }
  int openat_beneath(int root_fd, const char* path, int flags) override {
    return target_.openat_beneath(root_fd, path, flags);
  }
  int close(int fd) override { return target_.close(fd); }
  int duplicate(int fd, int lowest) override { return target_.duplicate(fd, lowest); }
  int fstat(int fd, struct stat* st) override { return target_.fstat(fd, st); }
  int fstatat(int dir_fd, const char* path, struct stat* st, int flags) override {
    return target_.fstatat(dir_fd, path, st, flags);
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override { return target_.read(fd, buffer, count); }
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override {
    return target_.pread(fd, buffer, count, offset);
  }
  ssize_t write(int fd, const void* buffer, std::size_t count) override { return target_.write(fd, buffer, count); }
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override {
    return target_.pwrite(fd, buffer, count, offset);
  }
  off_t lseek(int fd, off_t offset, int whence) override { return target_.lseek(fd, offset, whence); }
  int ftruncate(int fd, off_t length) override { return target_.ftruncate(fd, length); }
  int fchmod(int fd, mode_t mode) override { return target_.fchmod(fd, mode); }
  int unlinkat(int dir_fd, const char* path, int flags) override { return target_.unlinkat(dir_fd, path, flags); }
  int lock(int fd, int command, struct flock* lock) override { return target_.lock(fd, command, lock); }
  ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) override {
    return target_.fgetxattr(fd, name, value, size);
  }
  ssize_t getxattrat(int dir_fd, const char* path, const char* name, void* value, std::size_t size) override {
    return target_.getxattrat(dir_fd, path, name, value, size);
  }
  int read_directory(int dir_fd, HostDirEntries& entries) override { return target_.read_directory(dir_fd, entries); }
  int syncfs(int fd) override { return target_.syncfs(fd); }
  int canonical_path(const char* path, std::string& out) override { return target_.canonical_path(path, out); }
  int working_directory(std::string& out) override { return target_.working_directory(out); }

  int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) override {
    return target_.statx(dir_fd, path, flags, mask, out);
  }
  int access(int fd, int mode) override { return target_.access(fd, mode); }
  int inode_flags(int fd, int* flags) override { return target_.inode_flags(fd, flags); }
  int fstatvfs(int fd, struct statvfs* out) override { return target_.fstatvfs(fd, out); }
  int descriptor_path(int fd, std::string& out) override { return target_.descriptor_path(fd, out); }

 private:
  HostCalls& target_;
};

// The calls as the layer makes them. Every call but close is tried again
// while it fails with EINTR; a close that reports EINTR has closed all the
// same on Linux, so it is never repeated (the descriptor may already be
// someone else's). Opens never hand out descriptors 0-2: a file there would
// stand in for a closed standard stream and take its reads and writes.
class Host {
 public:
  explicit Host(HostCalls& calls) : calls_(&calls) {}
  HostCalls& calls() { return *calls_; }

  int openat(int dir_fd, const char* path, int flags, mode_t mode = 0);
  // The kernel answers EAGAIN when a rename anywhere on the system races the
  // walk of a link's target; that is no refusal, so it is tried again a few
  // times before the EAGAIN stands.
  int openat_beneath(int root_fd, const char* path, int flags);
  int close(int fd) { return calls_->close(fd); }
  int fstat(int fd, struct stat* st);
  int fstatat(int dir_fd, const char* path, struct stat* st, int flags);
  ssize_t read(int fd, void* buffer, std::size_t count);
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset);
  ssize_t write(int fd, const void* buffer, std::size_t count);
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset);
  off_t lseek(int fd, off_t offset, int whence);
  int ftruncate(int fd, off_t length);
  int fchmod(int fd, mode_t mode);
  int unlinkat(int dir_fd, const char* path, int flags);
  int lock(int fd, int command, struct flock* lock);
  ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size);
  ssize_t getxattrat(int dir_fd, const char* path, const char* name, void* value, std::size_t size);
  // An interrupted scan starts again from the beginning.
  int read_directory(int dir_fd, HostDirEntries& entries);
  int syncfs(int fd);
  int canonical_path(const char* path, std::string& out);
  int working_directory(std::string& out);

  int duplicate(int fd, int lowest);
  int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out);
  int access(int fd, int mode);
  int inode_flags(int fd, int* flags);
  int fstatvfs(int fd, struct statvfs* out);
  int descriptor_path(int fd, std::string& out);

 private:
  int above_standard_streams(int fd);

  HostCalls* calls_;
};

}  // namespace kormix::platform
