// The overlay's changes (writes, truncations, modes, unlinks, locks): each
// is checked against the host's rules and then kept in memory.
#include "overlay/overlay.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kormix::platform::overlay {

// Brings a real file's bytes into memory, where every later change of the
// run goes; other descriptors of the file see them too.
int Overlay::materialise(int fd, Description& d) {
  if (memory_of(d) != nullptr) return 0;
  struct stat st {};
  if (host_.fstat(fd, &st) != 0) return -1;
  FileRef file = changes_.copy_real(st);
  rules_.before_growth(static_cast<uint64_t>(st.st_dev), fd);
  file->bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  int source = fd;
  int reopened = -1;
  int err = 0;
  while (done < file->bytes.size()) {
    ssize_t n = host_.pread(source, file->bytes.data() + done, file->bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EBADF && reopened < 0) {
      // An O_PATH descriptor reads nothing: the file is opened again by its
      // name, and must still be the same file.
      std::string path;
      struct stat again {};
      if (path_of_fd(fd, path) != 0) return -1;
      reopened = host_.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (reopened < 0) return -1;
      if (host_.fstat(reopened, &again) != 0) {
        err = errno;
        break;
      }
      if (identity_of(again) != d.id) {
        err = ESTALE;
        break;
      }
      source = reopened;
      continue;
    }
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (reopened >= 0) host_.close(reopened);
  if (err != 0) return fail(err);
  file->bytes.resize(done);
  file->st.st_size = static_cast<off_t>(done);
  changes_.keep_copy(d.id, file);
  d.memory = file;
  return 0;
}

ssize_t Overlay::write_memory(Description& d, const void* buffer, std::size_t count, uint64_t at, int fd) {
  if (d.directory || d.access == O_RDONLY) return fail(EBADF);
  if (materialise(fd, d) != 0) return -1;
  MemoryFile& file = *d.memory;
  if (d.append) at = file.bytes.size();
  const uint64_t before = file.bytes.size();
  RunChanges::write(file, at, buffer, count);
  rules_.grew(d.id.device, before, file.bytes.size());
  return static_cast<ssize_t>(count);
}

ssize_t Overlay::write(int fd, const void* buffer, std::size_t count) {
  Description* d = descriptors_.find(fd);
  // A descriptor the overlay did not hand out is a standard stream of the
  // caller's, not part of the tree.
  if (d == nullptr) return host_.write(fd, buffer, count);
  ssize_t n = write_memory(*d, buffer, count, d->offset, fd);
  if (n > 0) d->offset = (d->append ? d->memory->bytes.size() : d->offset + static_cast<uint64_t>(n));
  return n;
}

ssize_t Overlay::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  Description* d = descriptors_.find(fd);
  if (d == nullptr) return fail(EBADF);
  if (offset < 0) return fail(EINVAL);
  return write_memory(*d, buffer, count, static_cast<uint64_t>(offset), fd);
}

off_t Overlay::lseek(int fd, off_t offset, int whence) {
  Description* d = descriptors_.find(fd);
  MemoryFile* file = d ? memory_of(*d) : nullptr;
  if (file == nullptr) return host_.lseek(fd, offset, whence);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(d->offset)
                 : whence == SEEK_END ? static_cast<int64_t>(file->bytes.size()) : -1;
  if (base < 0 || base + offset < 0) return fail(EINVAL);
  d->offset = static_cast<uint64_t>(base + offset);
  return static_cast<off_t>(d->offset);
}

int Overlay::ftruncate(int fd, off_t length) {
  Description* d = descriptors_.find(fd);
  if (d == nullptr) return fail(EBADF);
  if (d->directory || d->access == O_RDONLY || length < 0) return fail(EINVAL);
  if (memory_of(*d) == nullptr) {
    // Only the bytes below the new length are needed: a file cut to 0 is
    // never read at all.
    if (length == 0) {
      struct stat st {};
      if (host_.fstat(fd, &st) != 0) return -1;
      rules_.before_growth(static_cast<uint64_t>(st.st_dev), fd);
      d->memory = changes_.copy_real(st);
      changes_.keep_copy(d->id, d->memory);
    } else if (materialise(fd, *d) != 0) {
      return -1;
    }
  }
  MemoryFile& file = *d->memory;
  const uint64_t before = file.bytes.size();
  RunChanges::truncate(file, static_cast<uint64_t>(length));
  rules_.grew(d->id.device, before, file.bytes.size());
  return 0;
}

int Overlay::fchmod(int fd, mode_t mode) {
  Description* d = descriptors_.find(fd);
  if (d == nullptr) return fail(EBADF);
  struct stat st {};
  if (this->fstat(fd, &st) != 0) return -1;
  const bool made = d->memory && !d->memory->from_real;
  if (int refusal = rules_.chmod_refusal(fd, st, !made); refusal != 0) return fail(refusal);
  if (materialise(fd, *d) != 0) return -1;
  RunChanges::change_mode(*d->memory, mode);
  return 0;
}

int Overlay::unlink_real(int dir_fd, DirectoryChanges& dir, EntryName name) {
  const std::string_view entry = name.view();
  // One statx gives both the entry and its inode flags.
  struct stat st {};
  struct statx sx {};
  bool have_statx = false;
  int err = rules_.mount_refusal(dir_fd, dir);
  if (err == 0) err = rules_.ask_statx(dir_fd, name.c_str(), STATX_BASIC_STATS, sx, have_statx);
  if (err == 0 && have_statx) {
    stat_of(sx, st);
  } else if (err == 0 && host_.fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  }
  if (err != 0) {
    emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, false, err, nullptr);
    return fail(err);
  }
  int refusal = S_ISDIR(st.st_mode) ? EISDIR : rules_.entries_refusal(dir_fd, dir, true);
  InodeFlags held;
  if (refusal == 0) refusal = rules_.inode_flags(dir_fd, name.c_str(), st.st_mode & S_IFMT, have_statx ? &sx : nullptr, held);
  if (refusal == 0) refusal = rules_.unlink_refusal(dir_fd, dir, st, held);
  changes_.adjust(st);
  if (refusal == 0 && know_real_ctime(dir_fd, dir) != 0) refusal = errno;
  if (refusal != 0) {
    emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, false, refusal, &st);
    return fail(refusal);
  }
  changes_.remove_real(dir, entry, st);
  emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, true, 0, &st);
  return 0;
}

int Overlay::unlink_in(int dir_fd, EntryName name) {
  const std::string_view entry = name.view();
  DirectoryChanges* dir = nullptr;
  if (!changes_of(dir_fd, true, dir)) return -1;
  const FileRef* change = dir->change(entry);
  if (change == nullptr) return unlink_real(dir_fd, *dir, name);
  if (!*change) {
    emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, false, ENOENT, nullptr);
    return fail(ENOENT);
  }
  const FileRef file = *change;
  int refusal = rules_.entries_refusal(dir_fd, *dir, true);
  if (refusal == 0 && know_real_ctime(dir_fd, *dir) != 0) refusal = errno;
  if (refusal != 0) {
    emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, false, refusal, &file->st);
    return fail(refusal);
  }
  changes_.remove_made(*dir, entry, *file);
  emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, true, 0, &file->st);
  return 0;
}

int Overlay::unlinkat(int dir_fd, const char* path, int flags) {
  // The layer never removes a directory, and the overlay keeps no record
  // of one removed: refused as a host without the right would.
  if (flags & AT_REMOVEDIR) return fail(EPERM);
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  if (special_name(parent.name.view())) {
    release_parent(parent);
    return fail(EISDIR);
  }
  int rc = unlink_in(parent.fd, parent.name);
  release_parent(parent);
  return rc;
}

// The observer hears of every lock answer the real host refused: the
// preview tells a file system without locks from one that failed.
int Overlay::lock_refused(const std::string& path, int err) {
  emit(OverlayEvent::Kind::Lock, path, false, err, nullptr);
  return fail(err);
}

// Whole-file open-file-description locks, the only ones the layer takes,
// kept in the descriptor table; the host is only asked whether another
// process holds one.
int Overlay::lock(int fd, int command, struct flock* lock) {
  Description* d = descriptors_.find(fd);
  if (d == nullptr) return fail(EBADF);
  const bool in_memory_only = d->memory && !d->memory->from_real;
  if (command == F_OFD_GETLK) {
    if (const Description* holder = descriptors_.conflicting_lock(*d, lock->l_type)) {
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
    if (host_.lock(fd, F_OFD_GETLK, lock) != 0) return lock_refused(d->path, errno);
    if (lock->l_type != F_UNLCK) emit(OverlayEvent::Kind::Lock, d->path, false, EAGAIN, nullptr);
    return 0;
  }
  if (command != F_OFD_SETLK && command != F_OFD_SETLKW) return fail(EINVAL);
  if (lock->l_type == F_UNLCK) {
    d->lock_type = F_UNLCK;
    return 0;
  }
  if (int refusal = descriptors_.lock_refusal(*d, lock->l_type); refusal != 0) return fail(refusal);
  if (!in_memory_only) {
    struct flock probe = *lock;
    if (host_.lock(fd, F_OFD_GETLK, &probe) != 0) return lock_refused(d->path, errno);
    if (probe.l_type != F_UNLCK) {
      emit(OverlayEvent::Kind::Lock, d->path, false, EAGAIN, nullptr);
      return fail(EAGAIN);
    }
  }
  d->lock_type = lock->l_type;
  return 0;
}

}  // namespace kormix::platform::overlay
