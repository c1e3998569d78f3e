// The overlay's looks and reads: what the run sees of real tree and memory.
#include "overlay/overlay.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kormix::platform::overlay {

// Answers the run's queries by laying its changes over the host's answers. A call on a path splits
// off the last name with resolve_parent and looks it up in the directory's changes: a file there
// answers from memory, a null entry means removed, and no entry sends the question to the host. A
// call on a descriptor begins at descriptors_, whose Description leads to the MemoryFile if there
// is one. Attributes the host gives to the stat calls pass through changes_.adjust, so that they
// show the run's edits.
int Overlay::fstat(int fd, struct stat* st) {
  Description* d = descriptors_.find(fd);
  if (d != nullptr) {
    // Memory is asked before opened_stat: if the file was changed in memory since the open, the
    // attributes kept from the open are out of date.
    if (MemoryFile* file = memory_of(*d)) {
      *st = file->st;
      return 0;
    }
    // The open has just looked: the caller's look right after it is that one.
    if (d->opened_stat) {
      *st = *d->opened_stat;
      // Good for one answer: the next fstat asks the host again.
      d->opened_stat.reset();
      return 0;
    }
  }
  if (host_.fstat(fd, st) != 0) return -1;
  changes_.adjust(*st);
  if (d != nullptr && d->directory && !d->path.empty()) emit(OverlayEvent::Kind::DirectoryLook, d->path, true, 0, st);
  return 0;
}

int Overlay::fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  int rc = 0;
  int err = 0;
  DirectoryChanges* dir = nullptr;
  if (!special_name(parent.name.view()) && !changes_of(parent.fd, false, dir)) {
    err = errno;
    release_parent(parent);
    return fail(err);
  }
  const FileRef* change = dir != nullptr ? dir->change(parent.name.view()) : nullptr;
  if (change != nullptr && *change) {
    *st = (*change)->st;
  } else if (change != nullptr) {
    rc = -1;
    err = ENOENT;
  } else {
    // A path ending in a slash, such as "a/", leaves the name empty with "a" itself as the parent,
    // so the look is at "." there.
    const char* name = parent.name.empty() ? "." : parent.name.c_str();
    rc = host_.fstatat(parent.fd, name, st, flags);
    err = errno;
    if (rc == 0) changes_.adjust(*st);
  }
  if (observer_ != nullptr && (rc != 0 || observer_->wants_looks()) && !special_name(parent.name.view())) {
    emit_at(OverlayEvent::Kind::Look, parent.fd, parent.name.view(), rc == 0, rc == 0 ? 0 : err,
            rc == 0 ? st : nullptr);
  }
  release_parent(parent);
  errno = err;
  return rc;
}

// The position is kept in the Description because the kernel's belongs to the real file or to
// /dev/null. Duplicates share the Description and so move one position together.
ssize_t Overlay::read(int fd, void* buffer, std::size_t count) {
  Description* d = descriptors_.find(fd);
  MemoryFile* file = d ? memory_of(*d) : nullptr;
  if (file == nullptr) return host_.read(fd, buffer, count);
  if (d->access == O_WRONLY) return fail(EBADF);
  ssize_t n = this->pread(fd, buffer, count, static_cast<off_t>(d->offset));
  if (n > 0) d->offset += static_cast<uint64_t>(n);
  return n;
}

ssize_t Overlay::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  Description* d = descriptors_.find(fd);
  MemoryFile* file = d ? memory_of(*d) : nullptr;
  if (file == nullptr) return host_.pread(fd, buffer, count, offset);
  if (d->access == O_WRONLY || offset < 0) return fail(offset < 0 ? EINVAL : EBADF);
  const uint64_t at = static_cast<uint64_t>(offset);
  // The test must precede the subtraction, which would wrap for an offset past the end. With 10
  // bytes, offset 8 and count 5, n is 2; at offset 10 the read returns 0.
  if (at >= file->bytes.size()) return 0;
  std::size_t n = std::min<uint64_t>(count, file->bytes.size() - at);
  std::memcpy(buffer, file->bytes.data() + at, n);
  return static_cast<ssize_t>(n);
}

int Overlay::read_directory(int dir_fd, HostDirEntries& entries) {
  if (host_.read_directory(dir_fd, entries) != 0) return -1;
  DirectoryChanges* dir = nullptr;
  if (!changes_of(dir_fd, false, dir)) {
    entries.clear();
    return -1;
  }
  if (dir != nullptr) RunChanges::merge(*dir, entries);
  return 0;
}

int Overlay::list_directory(const std::string& path, HostDirEntries& entries) {
  entries.clear();
  // Opened on the host directly, so descriptors_ does not learn of it; changes_of finds the
  // directory by its identity.
  int fd = host_.openat(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = this->read_directory(fd, entries);
  int err = errno;
  if (rc != 0) entries.clear();
  host_.close(fd);
  errno = err;
  return rc;
}

// The descriptor of a file made by the run is /dev/null, whose attributes say nothing of the file,
// so the answer is ENODATA. A changed real file still has its own descriptor, and the host can
// answer.
ssize_t Overlay::fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  Description* d = descriptors_.find(fd);
  if (d != nullptr && d->memory && !d->memory->from_real) return fail(ENODATA);
  return host_.fgetxattr(fd, name, value, size);
}

ssize_t Overlay::getxattrat(int dir_fd, const char* path, const char* name, void* value, std::size_t size) {
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  DirectoryChanges* dir = nullptr;
  ssize_t n = -1;
  int err = 0;
  if (!special_name(parent.name.view()) && !changes_of(parent.fd, false, dir)) {
    err = errno;
  } else if (const FileRef* change = dir != nullptr ? dir->change(parent.name.view()) : nullptr; change != nullptr) {
    err = *change ? ENODATA : ENOENT;
  } else {
    n = host_.getxattrat(parent.fd, parent.name.empty() ? "." : parent.name.c_str(), name, value, size);
    err = errno;
  }
  release_parent(parent);
  errno = err;
  return n;
}

// Nothing of the run reaches the disk, so there is nothing to flush.
int Overlay::syncfs(int fd) {
  (void)fd;
  return 0;
}

int Overlay::canonical_path(const char* path, std::string& out) { return host_.canonical_path(path, out); }

int Overlay::working_directory(std::string& out) { return host_.working_directory(out); }

// The overlay is no host for another overlay: the queries only an overlay
// makes are answered as a host without them would answer.
int Overlay::statx(int, const char*, int, unsigned int, struct statx*) { return fail(ENOSYS); }
int Overlay::access(int, int) { return fail(ENOSYS); }
int Overlay::inode_flags(int, int*) { return fail(ENOSYS); }
int Overlay::fstatvfs(int, struct statvfs*) { return fail(ENOSYS); }
int Overlay::descriptor_path(int, std::string&) { return fail(ENOSYS); }

}  // namespace kormix::platform::overlay
