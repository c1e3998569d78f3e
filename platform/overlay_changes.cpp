// The overlay's changes (writes, truncations, modes, unlinks, locks) and
// the reads of attributes and directories that see them.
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

using namespace overlay;

// Brings a real file's first `keep` bytes into memory, where every later
// change of the run goes; other descriptors of the file see them too.
int OverlayHostCalls::materialise(int fd, Description& d) {
  // memory_of also adopts a copy that another descriptor of the same file already made. A second
  // read from disk would replace that copy and lose its changes.
  if (memory_of(d) != nullptr) return 0;
  struct stat st {};
  if (real_.fstat(fd, &st) != 0) return -1;
  auto file = std::make_shared<MemoryFile>();
  file->from_real = true;
  file->st = st;
  // changed_real_ has no entry for this file yet, so for a regular file this only takes the names
  // the run has unlinked off the link count.
  adjust(file->st);
  file->st.st_size = st.st_size;
  const uint64_t device = static_cast<uint64_t>(st.st_dev);
  // Asked once per device, before the run's first growth there is noted, so that note_growth has a
  // figure to compare with.
  if (!free_at_start_.count(device)) free_at_start_[device] = free_space_(fd);
  file->bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  int source = fd;
  int reopened = -1;
  while (done < file->bytes.size()) {
    ssize_t n = real_.pread(source, file->bytes.data() + done, file->bytes.size() - done, static_cast<off_t>(done));
    // pread answers EBADF on a descriptor that cannot be read, such as an O_PATH one. The file is
    // then opened again for reading through /proc and the same offset is tried once more; the test
    // of reopened keeps this to a single retry.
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
    // The file became shorter since the fstat. With a size of 100 and only 60 bytes read, both the
    // bytes and st_size end up at 60.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (reopened >= 0) real_.close(reopened);
  file->bytes.resize(done);
  file->st.st_size = static_cast<off_t>(done);
  // Registered by identity only after the whole read succeeded: memory_of then finds it for the
  // other descriptors, and a failed read leaves no partial copy behind.
  changed_real_[d.id] = file;
  d.memory = file;
  return 0;
}

void OverlayHostCalls::note_growth(int fd, uint64_t before, uint64_t after) {
  (void)fd;
  // Only growth is summed; a shrink takes nothing off the device's total.
  if (after <= before) return;
  Description* d = description_of(fd);
  if (d == nullptr) return;
  const uint64_t device = d->id.device;
  const uint64_t was = grown_[device];
  const uint64_t now = was + (after - before);
  grown_[device] = now;
  auto free = free_at_start_.find(device);
  // A shortfall counts once per device, at the growth that crosses the limit. With 100 bytes free
  // and 90 grown, 20 more give 110 and are counted; the next growth starts at 110, already past
  // the limit, and is not. A device whose free space is unknown never counts.
  if (free != free_at_start_.end() && free->second && was <= *free->second && now > *free->second) {
    ++space_shortfalls_;
    last_shortfall_ = {now, *free->second};
  }
}

// The common path of write and pwrite. It changes the bytes but not the description's offset,
// which write moves itself and pwrite leaves alone.
ssize_t OverlayHostCalls::write_memory(Description& d, const void* buffer, std::size_t count, uint64_t at, int fd) {
  if (d.directory || d.access == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  if (materialise(fd, d) != 0) return -1;
  MemoryFile& file = *d.memory;
  // Appending ignores the offset given, for pwrite too, as on Linux. It has to follow materialise,
  // since the end is only known once the bytes are in memory.
  if (d.append) at = file.bytes.size();
  const uint64_t before = file.bytes.size();
  // A write past the end fills the gap with zeros, as a hole would read: 5 bytes at offset 20 of a
  // 10-byte file make 25 bytes, with 10 to 19 zero.
  if (at + count > file.bytes.size()) file.bytes.resize(static_cast<std::size_t>(at + count));
  if (count > 0) std::memcpy(file.bytes.data() + at, buffer, count);
  file.st.st_size = static_cast<off_t>(file.bytes.size());
  // Counted in units of 512 bytes, rounded up: 513 bytes give 2 blocks.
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
  // A positive count means that write_memory went through materialise, so d->memory is set here.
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
  // An unknown whence gives -1 and so EINVAL. In a file of 100 bytes, SEEK_END with -30 gives 70,
  // and with -130 is refused. A position past the end is allowed and leaves the size alone until
  // something is written there.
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
      // This path goes round materialise, so it has to take the free space figure itself.
      if (!free_at_start_.count(device)) free_at_start_[device] = free_space_(fd);
      auto file = std::make_shared<MemoryFile>();
      file->from_real = true;
      file->st = st;
      adjust(file->st);
      // Without this entry, other descriptors of the file would still see the uncut bytes on disk.
      changed_real_[d->id] = file;
      d->memory = file;
    } else if (materialise(fd, *d) != 0) {
      return -1;
    }
  }
  MemoryFile& file = *d->memory;
  const uint64_t before = file.bytes.size();
  // Cuts the tail off or adds zeros, so a longer length reads as zeros past the old end.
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
  if (this->fstat(fd, &st) != 0) return -1;
  if (euid_ != 0 && st.st_uid != euid_) {
    errno = EPERM;
    return -1;
  }
  // The host is asked only about a file not yet in memory. The descriptor of a file the run made
  // is open on /dev/null, so its mount and flags would be those of another file.
  if (memory_of(*d) == nullptr) {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
      errno = EROFS;
      return -1;
    }
    // inode_flags gives 0 where the file system has no such flags, so the change is let through
    // there.
    if (inode_flags(fd) & (FS_IMMUTABLE_FL | FS_APPEND_FL)) {
      errno = EPERM;
      return -1;
    }
    if (materialise(fd, *d) != 0) return -1;
  }
  MemoryFile& file = *d->memory;
  // The file type stays and only the permission bits are replaced: 0100644 with mode 0600 becomes
  // 0100600. A mode change moves the change time but not the modification time.
  file.st.st_mode = (file.st.st_mode & S_IFMT) | (mode & 07777);
  stamp(file.st.st_ctim);
  return 0;
}

int OverlayHostCalls::unlink_in(int dir_fd, EntryName name) {
  const std::string_view entry = name.view();
  DirectoryState* dir = nullptr;
  if (!state_of(dir_fd, true, dir)) return -1;
  // Three cases follow: a file recorded under the name was made by the run, a null one means the
  // name was removed, and no record at all leaves the answer to the disk.
  const FileRef* change = dir->change(entry);
  if (change != nullptr && *change) {
    // A copy of the reference, since setting the entry to null below could otherwise free the file
    // while its attributes are still needed.
    const FileRef file = *change;
    if (int refusal = directory_refusal(dir_fd, *dir, true); refusal != 0) {
      emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, false, refusal, &file->st);
      errno = refusal;
      return -1;
    }
    // Gone again: a real entry of the name was removed before it was made.
    dir->changes[std::string(entry)] = nullptr;
    // Taken out of the order too, or read_directory would go on listing it. The base of a reverse
    // iterator points one element further on: for b in a, b, c it is c, hence the std::next first.
    auto made_at = std::find(dir->created_order.rbegin(), dir->created_order.rend(), entry);
    if (made_at != dir->created_order.rend()) dir->created_order.erase(std::next(made_at).base());
    file->st.st_nlink = 0;
    stamp(file->st.st_ctim);
    touch_directory(dir_fd, *dir);
    emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, true, 0, &file->st);
    return 0;
  }
  // The disk still has the entry, so it must not be asked about a name the run removed.
  if (change != nullptr) {
    emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, false, ENOENT, nullptr);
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
    // Kept before the event goes out, as the observer may change errno.
    int err = errno;
    emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, false, err, nullptr);
    errno = err;
    return -1;
  }
  int refusal = S_ISDIR(st.st_mode) ? EISDIR : directory_refusal(dir_fd, *dir, true);
  // In a sticky directory, only the owner of the entry or of the directory may remove it; root is
  // exempt.
  if (refusal == 0 && euid_ != 0) {
    struct stat dir_st {};
    if (this->fstat(dir_fd, &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) && st.st_uid != euid_ && dir_st.st_uid != euid_) {
      refusal = EPERM;
    }
  }
  if (refusal == 0 && S_ISREG(st.st_mode)) {
    if (have_statx) {
      // An attribute bit counts only where the mask says that the file system reports it.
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
  // Done before the removal is counted below, so the event shows the file as the run saw it until
  // now, with its length in memory if it was changed.
  adjust(st);
  if (refusal != 0) {
    emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, false, refusal, &st);
    errno = refusal;
    return -1;
  }
  dir->changes[std::string(entry)] = nullptr;
  const Identity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // adjust subtracts this count from the link count on disk: 3 links with 1 removed show as 2.
  ++unlinked_names_[id];
  // A changed file carries its own link count, which adjust hands out as it is, so it has to be
  // lowered here as well.
  if (auto it = changed_real_.find(id); it != changed_real_.end()) {
    if (it->second->st.st_nlink > 0) --it->second->st.st_nlink;
    stamp(it->second->st.st_ctim);
  }
  touch_directory(dir_fd, *dir);
  emit_at(OverlayEvent::Kind::Unlink, dir_fd, entry, true, 0, &st);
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
  if (special_name(parent.name.view())) {
    release_parent(parent);
    errno = EISDIR;
    return -1;
  }
  int rc = unlink_in(parent.fd, parent.name);
  // release_parent keeps errno over its close, so the caller still gets the error of unlink_in.
  release_parent(parent);
  return rc;
}

bool OverlayHostCalls::conflicting_lock(const Description& d, short type, const Description** holder) const {
  for (const DescriptionRef& other : descriptors_) {
    // Descriptors that share one description never conflict with each other, as with the kernel's
    // open-file-description locks. Two read locks on a file go together; a write lock on either
    // side does not.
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
  // For a file the run made, the descriptor is open on /dev/null, so the host's answer about locks
  // would concern the wrong file.
  const bool in_memory_only = d->memory && !d->memory->from_real;
  if (command == F_OFD_GETLK) {
    const Description* holder = nullptr;
    if (conflicting_lock(*d, lock->l_type, &holder)) {
      // Filled in as the host does for such a lock: a length of 0 reaches to the end of the file,
      // and a pid of -1 stands for a lock that belongs to no process.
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
    if (real_.lock(fd, F_OFD_GETLK, lock) == 0) {
      if (lock->l_type != F_UNLCK) emit(OverlayEvent::Kind::Lock, d->path, false, EAGAIN, nullptr);
      return 0;
    }
    const int err = errno;
    emit(OverlayEvent::Kind::Lock, d->path, false, err, nullptr);
    errno = err;
    return -1;
  }
  if (command != F_OFD_SETLK && command != F_OFD_SETLKW) {
    errno = EINVAL;
    return -1;
  }
  // Nothing to release on the host, as no lock was ever taken there.
  if (lock->l_type == F_UNLCK) {
    d->lock_type = F_UNLCK;
    return 0;
  }
  // Tested against the access the caller asked for, which the real descriptor need not have.
  if ((lock->l_type == F_WRLCK && d->access == O_RDONLY) || (lock->l_type == F_RDLCK && d->access == O_WRONLY)) {
    errno = EBADF;
    return -1;
  }
  // F_OFD_SETLKW comes here as well and gets EAGAIN at once instead of waiting.
  if (conflicting_lock(*d, lock->l_type, nullptr)) {
    errno = EAGAIN;
    return -1;
  }
  if (!in_memory_only) {
    // Asked with a copy, because F_OFD_GETLK overwrites the structure and the type wanted is still
    // needed below.
    struct flock probe = *lock;
    if (real_.lock(fd, F_OFD_GETLK, &probe) != 0) {
      const int err = errno;
      emit(OverlayEvent::Kind::Lock, d->path, false, err, nullptr);
      errno = err;
      return -1;
    }
    if (probe.l_type != F_UNLCK) {
      emit(OverlayEvent::Kind::Lock, d->path, false, EAGAIN, nullptr);
      errno = EAGAIN;
      return -1;
    }
  }
  d->lock_type = lock->l_type;
  return 0;
}

ssize_t OverlayHostCalls::fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  Description* d = description_of(fd);
  // A file made by the run has no extended attributes. A real one is asked on disk even after its
  // bytes were changed in memory.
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
  // Looked up without making a record, since a mere read changes nothing in the directory.
  if (!special_name(parent.name.view()) && !state_of(parent.fd, false, dir)) {
    n = -1;
    err = errno;
  } else if (const FileRef* change = dir != nullptr ? dir->change(parent.name.view()) : nullptr; change && *change) {
    n = -1;
    err = ENODATA;
  } else if (change != nullptr) {
    n = -1;
    err = ENOENT;
  } else {
    // The name is empty when the path ends in a slash: for a/b/ the parent is a/b itself, asked as
    // ".".
    n = real_.getxattrat(parent.fd, parent.name.empty() ? "." : parent.name.c_str(), name, value, size);
    err = errno;
  }
  release_parent(parent);
  errno = err;
  return n;
}

int OverlayHostCalls::read_directory(int dir_fd, HostDirEntries& entries) {
  if (real_.read_directory(dir_fd, entries) != 0) return -1;
  DirectoryState* dir = nullptr;
  if (!state_of(dir_fd, false, dir)) {
    // A list without the run's changes merged in must not pass for the result.
    entries.clear();
    return -1;
  }
  if (dir == nullptr) return 0;
  if (!dir->changes.empty()) {
    // Drops removed names and also those made anew, which the loop below adds back. A real entry
    // that was removed and then made again is thus listed once.
    entries.keep_if(
        [&](const HostDirEntries::Entry& e) { return dir->changes.count(e.name) == 0; });
  }
  // Regular files are all that create_in makes, so the type is known without a look.
  for (const std::string& name : dir->created_order) entries.push_back(name, DT_REG);
  return 0;
}

int OverlayHostCalls::list_directory(const std::string& path, HostDirEntries& entries) {
  entries.clear();
  int fd = real_.openat(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  // This descriptor has no description in the overlay, so the directory's record is found by its
  // device and inode.
  int rc = this->read_directory(fd, entries);
  int err = errno;
  if (rc != 0) entries.clear();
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
