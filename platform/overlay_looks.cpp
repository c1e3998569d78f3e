// The overlay's opens and looks: what the run sees of real tree and memory.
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

// The open file description of a real file opened with flags, as st shows it.
OverlayHostCalls::DescriptionRef OverlayHostCalls::description_of_open(const struct stat& st, int flags) {
  auto description = std::make_shared<Description>();
  description->directory = S_ISDIR(st.st_mode);
  description->id = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // The access bits say nothing for an O_PATH open, so it is recorded as O_RDONLY.
  description->access = (flags & O_PATH) ? O_RDONLY : access_of(flags);
  description->append = (flags & O_APPEND) != 0;
  return description;
}

// Answers from three sources in turn: the run's own change to the name, a creation in memory when
// O_CREAT finds no real entry, and last the real file opened without writing. The order matters,
// because a name the run removed or replaced may still exist on the host with its old contents.
int OverlayHostCalls::open_in(int dir_fd, EntryName name, int flags, mode_t mode) {
  const std::string_view entry = name.view();
  DirectoryState* dir = nullptr;
  // Passing false asks for the directory's changes without making a record, so dir can stay null.
  // A special name skips the lookup and goes to the real host below.
  if (!special_name(entry) && !state_of(dir_fd, false, dir)) return -1;
  const FileRef* change = dir != nullptr ? dir->change(entry) : nullptr;
  if (change != nullptr) {
    // Two levels of null: a null change means the run never touched the name, a change that points
    // to a null reference means it removed the name.
    if (*change) {
      // This reference is shared with the description, so the bytes outlive the name's entry in
      // the table for as long as a descriptor holds them.
      const FileRef made = *change;
      MemoryFile& file = *made;
      int refusal = 0;
      if ((flags & O_CREAT) && (flags & O_EXCL)) {
        refusal = EEXIST;
      } else if (flags & O_DIRECTORY) {
        refusal = ENOTDIR;
      } else if (writes(flags) && euid_ != 0 &&
                 !(file.st.st_uid == euid_ ? (file.st.st_mode & S_IWUSR) : (file.st.st_mode & S_IWOTH))) {
        // For example, mode 0444 owned by the caller lacks S_IWUSR, so an open for writing ends
        // here, while euid 0 passes.
        refusal = EACCES;
      }
      if (refusal != 0) {
        emit_at(OverlayEvent::Kind::Open, dir_fd, entry, false, refusal, &file.st);
        errno = refusal;
        return -1;
      }
      // Taken before the truncation, so that a failure to get a descriptor leaves the file's bytes
      // as they were.
      int placeholder = real_.openat(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC, 0);
      if (placeholder < 0) return -1;
      if ((flags & O_TRUNC) && writes(flags)) {
        // The size is held twice, in bytes and in st. Reads use the first and fstat answers from
        // the second, so both must change together.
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
      description->path = entry_path(dir_fd, entry);
      emit(OverlayEvent::Kind::Open, description->path, true, 0, &file.st);
      return adopt(placeholder, std::move(description));
    }
    // The run removed this name. The host may still have the file, so falling through to the real
    // open would bring it back.
    if (flags & O_CREAT) return create_in(dir_fd, *dir, name, mode, flags);
    emit_at(OverlayEvent::Kind::Open, dir_fd, entry, false, ENOENT, nullptr);
    errno = ENOENT;
    return -1;
  }
  if ((flags & O_CREAT) && !special_name(entry)) {
    struct stat st {};
    // The real open below never gets to create, so existence is settled here first. The link
    // itself is looked at, so with O_EXCL even a dangling link counts as present.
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
    emit_at(OverlayEvent::Kind::Open, dir_fd, entry, false, err, nullptr);
    errno = err;
    return -1;
  }
  struct stat st {};
  // An open for writing needs the inode flags too: one statx gives both.
  struct statx sx {};
  // Only the basic fields are demanded of the mask. If any is missing, or the call fails, fstat
  // fills st instead.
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
    // The real open asked for no write access, so the host has not yet judged the write. This asks
    // for that verdict before the caller gets the descriptor.
    if (int refusal = write_refusal(fd, st, flags, have_statx ? &sx : nullptr); refusal != 0) {
      real_.close(fd);
      emit_at(OverlayEvent::Kind::Open, dir_fd, entry, false, refusal, &st);
      errno = refusal;
      return -1;
    }
  }
  DescriptionRef description = description_of_open(st, flags);
  if (description->directory || observer_) description->path = entry_path(dir_fd, entry);
  // Must come before the truncation below, which finds the description by descriptor number.
  adopt(fd, description);
  adjust(st);
  // Stored after adjust, because fstat hands it out as it stands. A directory keeps none, so its
  // first fstat reaches the host and is reported as a DirectoryLook.
  if (!description->directory) description->opened_stat = st;
  emit(OverlayEvent::Kind::Open, description->path, true, 0, &st);
  if ((flags & O_TRUNC) && writes(flags) && S_ISREG(st.st_mode) && this->ftruncate(fd, 0) != 0) {
    int err = errno;
    // Goes through the overlay's own close so that the table entry goes too; the host may soon
    // reuse the number.
    this->close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int OverlayHostCalls::openat(int dir_fd, const char* path, int flags, mode_t mode) {
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  // An empty name means the path was the directory itself, which is opened as "." in it.
  int fd = open_in(parent.fd, parent.name.empty() ? EntryName(".") : parent.name, flags, mode);
  release_parent(parent);
  return fd;
}

// Lets the host do the confined walk first, then checks the file it reached against the run's
// changes. A file the run made in its place is opened from memory, a removed one gives ENOENT, and
// an untouched one keeps the real descriptor.
int OverlayHostCalls::openat_beneath(int root_fd, const char* path, int flags) {
  int fd = real_.openat_beneath(root_fd, path, read_only_flags(flags));
  if (fd < 0 && errno == EACCES && writes(flags)) fd = real_.openat_beneath(root_fd, path, O_PATH | (flags & O_DIRECTORY));
  if (fd < 0) {
    // A walk refused on the way (a link out of the root, a loop) is told
    // to the observer; a missing entry is the usual answer and is not.
    const int err = errno;
    if (observer_ != nullptr && err != ENOENT) emit(OverlayEvent::Kind::Open, path_of_fd(root_fd) + "/" + path, false, err, nullptr);
    errno = err;
    return -1;
  }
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
      const FileRef* change = dir != nullptr ? dir->change(parent.name.view()) : nullptr;
      const bool made = change != nullptr && *change;
      const bool gone = change != nullptr && !*change;
      if (made || gone) {
        real_.close(fd);
        // The file is known to exist, so the creation flags are dropped: O_EXCL would turn this
        // into EEXIST. The parent is released only afterwards, since its descriptor is needed
        // here.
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
  DescriptionRef description = description_of_open(st, flags);
  description->path = target;
  adopt(fd, description);
  adjust(st);
  emit(OverlayEvent::Kind::Open, target, true, 0, &st);
  return fd;
}

int OverlayHostCalls::close(int fd) {
  // Forgotten before the real close: once that returns, the host may give the number to another
  // open, whose entry would then be lost.
  forget(fd);
  return real_.close(fd);
}

int OverlayHostCalls::duplicate(int fd, int lowest) {
  int copy = real_.duplicate(fd, lowest);
  if (copy < 0) return -1;
  // Both numbers share one description, so for a memory file a read of 10 bytes through one moves
  // the other's offset by 10 too.
  if (const DescriptionRef* d = slot(fd)) adopt(copy, *d);
  return copy;
}

int OverlayHostCalls::fstat(int fd, struct stat* st) {
  if (Description* d = description_of(fd)) {
    // Memory is asked before opened_stat, which may date from before the file was changed.
    if (MemoryFile* file = memory_of(*d)) {
      *st = file->st;
      return 0;
    }
    // The open has just looked: the caller's look right after it is that one.
    if (d->opened_stat) {
      *st = *d->opened_stat;
      // Good for one answer only; the next fstat asks the host again.
      d->opened_stat.reset();
      return 0;
    }
  }
  if (real_.fstat(fd, st) != 0) return -1;
  adjust(*st);
  if (Description* d = description_of(fd); d != nullptr && d->directory && !d->path.empty()) {
    emit(OverlayEvent::Kind::DirectoryLook, d->path, true, 0, st);
  }
  return 0;
}

int OverlayHostCalls::fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  int rc = 0;
  int err = 0;
  DirectoryState* dir = nullptr;
  if (!special_name(parent.name.view()) && !state_of(parent.fd, false, dir)) {
    err = errno;
    release_parent(parent);
    errno = err;
    return -1;
  }
  const FileRef* change = dir != nullptr ? dir->change(parent.name.view()) : nullptr;
  if (change != nullptr && *change) {
    *st = (*change)->st;
  } else if (change != nullptr) {
    // The host may still find the removed file, so it is not asked.
    rc = -1;
    err = ENOENT;
  } else {
    const char* name = parent.name.empty() ? "." : parent.name.c_str();
    rc = real_.fstatat(parent.fd, name, st, flags);
    // Kept at once, because the event and the release below may overwrite errno.
    err = errno;
    if (rc == 0) adjust(*st);
  }
  // wants_looks holds back only successful looks; a failed one is reported to any observer.
  if (observer_ != nullptr && (rc != 0 || observer_->wants_looks()) && !special_name(parent.name.view())) {
    emit_at(OverlayEvent::Kind::Look, parent.fd, parent.name.view(), rc == 0, rc == 0 ? 0 : err,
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
  ssize_t n = this->pread(fd, buffer, count, static_cast<off_t>(d->offset));
  // End of file and errors leave the shared offset where it was.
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
  // Also keeps the subtraction below from wrapping round when the offset lies past the end.
  if (at >= file->bytes.size()) return 0;
  // With 10 bytes held, offset 8 and count 5, this gives min(5, 2) = 2, a short read as at the end
  // of a real file.
  std::size_t n = std::min<uint64_t>(count, file->bytes.size() - at);
  std::memcpy(buffer, file->bytes.data() + at, n);
  return static_cast<ssize_t>(n);
}
}  // namespace kormix::platform
