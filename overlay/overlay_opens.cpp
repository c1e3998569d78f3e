// The overlay's opens: what the run opens and makes of real tree and memory.
#include "overlay/overlay.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kormix::platform {

// Opens files for the run without creating or changing them on the host. openat splits the path
// and open_in picks the route from the directory's recorded changes: open_made for a file in
// memory, create_in for a new one, open_real for the rest. openat_beneath works the other way
// round: the host walks the path first, and the target found is then checked against the changes.
// A successful open adopts a Description in descriptors_ under the real descriptor's number, where
// later calls find it. Refusals by permission come from rules_, and the outcome goes to the
// observer through emit.
std::unique_ptr<OverlayHostCalls> new_overlay_host_calls(HostCalls& real) {
  return std::make_unique<overlay::Overlay>(real);
}

namespace overlay {

// Write access, O_CREAT, O_EXCL, O_TRUNC and O_APPEND are dropped here and have to be played by
// the callers: O_RDWR | O_CREAT | O_TRUNC leaves O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC.
int read_only_flags(int flags) {
  if (flags & O_PATH) return flags & (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Never block on a FIFO the caller could open for writing without blocking.
  return O_RDONLY | (flags & (O_DIRECTORY | O_NOFOLLOW)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}

Overlay::~Overlay() {
  for (int fd : descriptors_.held()) host_.close(fd);
}

int Overlay::placeholder() { return host_.openat(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC); }

// The path recorded at the open is preferred. It is empty for a plain file that open_real opened
// with no observer set, and then the host is asked.
int Overlay::path_of_fd(int fd, std::string& out) {
  if (fd == AT_FDCWD) return host_.working_directory(out);
  if (const DescriptionRef* d = descriptors_.slot(fd); d != nullptr && !(*d)->path.empty()) {
    out = (*d)->path;
    return 0;
  }
  return host_.descriptor_path(fd, out);
}

int Overlay::entry_path_into(int dir_fd, std::string_view name, std::string& out) {
  if (!name.empty() && name.front() == '/') {
    out.assign(name);
    return 0;
  }
  std::string asked;  // the directory's path when no description holds it
  const std::string* dir = &asked;
  if (const DescriptionRef* d = descriptors_.slot(dir_fd); d != nullptr && !(*d)->path.empty()) {
    dir = &(*d)->path;
  } else if (path_of_fd(dir_fd, asked) != 0) {
    return -1;
  }
  // Written in place: out is mostly a buffer kept from call to call, with
  // room for the path already.
  const std::size_t separator = *dir == "/" ? 0 : 1;
  // "/a" and "b" need 2 + 1 + 1 bytes for "/a/b", while "/" and "b" need 1 + 0 + 1 for "/b". out
  // must not be the directory's own stored path, as it is resized before that path is copied.
  out.resize(dir->size() + separator + name.size());
  char* at = out.data();
  std::memcpy(at, dir->data(), dir->size());
  if (separator != 0) at[dir->size()] = '/';
  if (!name.empty()) std::memcpy(at + dir->size() + separator, name.data(), name.size());
  return 0;
}

// Most events are read once by the observer and dropped: their paths are
// built in one buffer kept from event to event. A path the host cannot give
// shows as "?": it only names the entry to the observer.
void Overlay::emit_at(OverlayEvent::Kind kind, int dir_fd, std::string_view name, bool ok, int error,
                      const struct stat* st) {
  if (observer_ == nullptr) return;
  if (entry_path_into(dir_fd, name, event_path_) != 0) event_path_ = "?";
  emit(kind, event_path_, ok, error, st);
}

void Overlay::emit(OverlayEvent::Kind kind, const std::string& path, bool ok, int error, const struct stat* st) {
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

int Overlay::real_stat_of_directory(int dir_fd, struct stat& st) { return stat_of_directory(host_, dir_fd, st); }

// Has to come before the directory's first change: RunChanges::touch counts on from real_ctime,
// and from an unset one it would begin at time zero. The real time would then be the later one,
// and adjust would not show the change.
int Overlay::know_real_ctime(int dir_fd, DirectoryChanges& dir) {
  if (dir.real_ctime) return 0;
  struct stat st {};
  if (real_stat_of_directory(dir_fd, st) != 0) return -1;
  dir.real_ctime = st.st_ctim;
  return 0;
}

// A directory whose identity the host cannot give is a failure of the call
// that asked: without it the run's changes there cannot be told apart.
bool Overlay::changes_of(int dir_fd, bool make, DirectoryChanges*& out) {
  // A true return with out left null means the run has changed nothing in this directory; false is
  // a failure, with errno set.
  out = nullptr;
  Description* d = descriptors_.find(dir_fd);
  if (d != nullptr && d->changes != nullptr) {
    out = d->changes;
    return true;
  }
  Identity id;
  if (d != nullptr) {
    id = d->id;
  } else {
    struct stat st {};
    if (real_stat_of_directory(dir_fd, st) != 0) return false;
    id = identity_of(st);
  }
  out = changes_.directory(id, make);
  // A null result does not settle the matter: the next call searches again and so finds changes
  // made meanwhile through another descriptor. A pointer once found is kept, which needs the
  // entries of directories_ to stay where they are.
  if (d != nullptr && d->directory) d->changes = out;
  return true;
}

// A real file may be copied into memory through one descriptor while others are open on it. They
// find the copy here by identity at their next use and then hold on to it.
MemoryFile* Overlay::memory_of(Description& d) {
  if (d.memory) return d.memory.get();
  if (d.directory) return nullptr;
  d.memory = changes_.changed_real(d.id);
  return d.memory.get();
}

int Overlay::resolve_parent(int dir_fd, const char* path, Parent& parent) {
  const std::string_view text(path);
  // Most paths the layer gives are a name in its directory: one search of
  // the bytes tells.
  if (std::memchr(text.data(), '/', text.size()) == nullptr) {
    parent.fd = dir_fd;
    parent.name = EntryName(path);
    return 0;
  }
  const auto slash = text.rfind('/');
  // "a/b/c" opens "a/b" and leaves "c"; "/x" has its slash at 0 and must keep that one byte, or
  // the directory would be an empty path.
  std::string directory(text.substr(0, slash == 0 ? 1 : slash));
  parent.name = EntryName(path + slash + 1);
  int fd = host_.openat(dir_fd, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  parent.fd = fd;
  // Set after the open has succeeded, so that release_parent closes nothing after a failed
  // resolve; openat_beneath calls it in that case too.
  parent.owned = true;
  return 0;
}

void Overlay::release_parent(Parent& parent) {
  if (parent.owned) {
    // openat returns right after this call, so the errno of a failed open must outlast the close.
    int saved = errno;
    host_.close(parent.fd);
    errno = saved;
  }
  parent = Parent{};
}

int Overlay::refuse_open(int real_fd, const std::string& path, int refusal, const struct stat* st) {
  if (real_fd >= 0) host_.close(real_fd);
  emit(OverlayEvent::Kind::Open, path, false, refusal, st);
  return fail(refusal);
}

int Overlay::create_in(int dir_fd, DirectoryChanges& dir, EntryName name, mode_t mode, int flags) {
  if (int refusal = rules_.entries_refusal(dir_fd, dir, false); refusal != 0) {
    emit_at(OverlayEvent::Kind::Create, dir_fd, name.view(), false, refusal, nullptr);
    return fail(refusal);
  }
  const Credentials* who = rules_.credentials();
  if (who == nullptr) return -1;
  struct stat dir_st {};
  if (real_stat_of_directory(dir_fd, dir_st) != 0) return -1;
  if (!dir.real_ctime) dir.real_ctime = dir_st.st_ctim;
  auto description = std::make_shared<Description>();
  if (entry_path_into(dir_fd, name.view(), description->path) != 0) return -1;
  rules_.before_growth(static_cast<uint64_t>(dir_st.st_dev), dir_fd == AT_FDCWD ? -1 : dir_fd);
  // The last step that can fail: earlier failures have no descriptor to close, and make_file
  // records the entry when nothing can refuse it any more.
  const int stand_in = placeholder();
  if (stand_in < 0) return -1;

  NewFile attributes;
  // A mode of 0666 under a umask of 022 gives 0644.
  attributes.mode = mode & ~who->umask & 07777;
  attributes.uid = who->uid;
  attributes.gid = (dir_st.st_mode & S_ISGID) ? dir_st.st_gid : who->gid;
  FileRef file = changes_.make_file(dir, dir_st, name.view(), attributes);
  description->id = identity_of(file->st);
  description->memory = file;
  // Access follows the flags and not the new mode: a file created 0444 with O_WRONLY can be
  // written through this descriptor.
  description->access = flags & O_ACCMODE;
  description->append = (flags & O_APPEND) != 0;
  emit(OverlayEvent::Kind::Create, description->path, true, 0, &file->st);
  return descriptors_.adopt(stand_in, std::move(description));
}

int Overlay::open_made(int dir_fd, std::string_view name, const FileRef& made, int flags) {
  MemoryFile& file = *made;
  int refusal = 0;
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    refusal = EEXIST;
  } else if (flags & O_DIRECTORY) {
    refusal = ENOTDIR;
  } else {
    refusal = rules_.made_open_refusal(file.st, flags);
  }
  if (refusal != 0) {
    emit_at(OverlayEvent::Kind::Open, dir_fd, name, false, refusal, &file.st);
    return fail(refusal);
  }
  auto description = std::make_shared<Description>();
  if (entry_path_into(dir_fd, name, description->path) != 0) return -1;
  const int stand_in = placeholder();
  if (stand_in < 0) return -1;
  // Truncated after the last failure exit, so that a refused open leaves the bytes alone.
  if ((flags & O_TRUNC) && writes(flags)) RunChanges::truncate_made(file);
  description->id = identity_of(file.st);
  // Sharing the file lets its descriptors see the same bytes, and keeps them readable after the
  // run has removed the name.
  description->memory = made;
  description->access = (flags & O_PATH) ? O_RDONLY : (flags & O_ACCMODE);
  description->append = (flags & O_APPEND) != 0;
  emit(OverlayEvent::Kind::Open, description->path, true, 0, &file.st);
  return descriptors_.adopt(stand_in, std::move(description));
}

int Overlay::open_real(int dir_fd, EntryName name, int flags) {
  const std::string_view entry = name.view();
  int fd = host_.openat(dir_fd, name.c_str(), read_only_flags(flags));
  if (fd < 0 && errno == EACCES && writes(flags)) {
    // A file the caller may write but not read: its description is enough.
    fd = host_.openat(dir_fd, name.c_str(), O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY)) | O_CLOEXEC);
  }
  if (fd < 0) {
    int err = errno;
    emit_at(OverlayEvent::Kind::Open, dir_fd, entry, false, err, nullptr);
    return fail(err);
  }
  struct stat st {};
  // An open for writing needs the inode flags and the mount too: one statx
  // gives them with the attributes.
  struct statx sx {};
  bool have_statx = false;
  // If ask_statx reports no error but leaves have_statx false, fstat gives the attributes and
  // write_refusal gets no statx.
  int err = writes(flags) ? rules_.ask_statx(fd, "", STATX_BASIC_STATS | STATX_MNT_ID, sx, have_statx) : 0;
  if (err == 0 && have_statx) {
    stat_of(sx, st);
  } else if (err == 0 && host_.fstat(fd, &st) != 0) {
    err = errno;
  }
  if (err != 0) {
    host_.close(fd);
    return fail(err);
  }
  if (writes(flags)) {
    if (int refusal = rules_.write_refusal(fd, st, flags, have_statx ? &sx : nullptr); refusal != 0) {
      host_.close(fd);
      emit_at(OverlayEvent::Kind::Open, dir_fd, entry, false, refusal, &st);
      return fail(refusal);
    }
  }
  DescriptionRef description = description_of_open(st, flags);
  if ((description->directory || observer_) && entry_path_into(dir_fd, entry, description->path) != 0) {
    err = errno;
    host_.close(fd);
    return fail(err);
  }
  descriptors_.adopt(fd, description);
  changes_.adjust(st);
  // Not for a directory: fstat would answer from it and return before its DirectoryLook event.
  if (!description->directory) description->opened_stat = st;
  emit(OverlayEvent::Kind::Open, description->path, true, 0, &st);
  // The host open went without O_TRUNC, so the truncation is done by the overlay's own ftruncate.
  if ((flags & O_TRUNC) && writes(flags) && S_ISREG(st.st_mode) && this->ftruncate(fd, 0) != 0) {
    err = errno;
    // The description is adopted by now, so the overlay's close must drop it along with the
    // descriptor.
    this->close(fd);
    return fail(err);
  }
  return fd;
}

int Overlay::open_in(int dir_fd, EntryName name, int flags, mode_t mode) {
  const std::string_view entry = name.view();
  DirectoryChanges* dir = nullptr;
  if (!special_name(entry) && !changes_of(dir_fd, false, dir)) return -1;
  // Asked before the host, which still has the names the run removed and knows none of those it
  // made.
  if (const FileRef* change = dir != nullptr ? dir->change(entry) : nullptr; change != nullptr) {
    if (*change) return open_made(dir_fd, entry, *change, flags);
    if (flags & O_CREAT) return create_in(dir_fd, *dir, name, mode, flags);
    emit_at(OverlayEvent::Kind::Open, dir_fd, entry, false, ENOENT, nullptr);
    return fail(ENOENT);
  }
  if ((flags & O_CREAT) && !special_name(entry)) {
    struct stat st {};
    // The link itself is looked at, so a dangling one counts as existing and O_EXCL is refused
    // with EEXIST.
    if (host_.fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (flags & O_EXCL) return fail(EEXIST);
    } else if (errno == ENOENT) {
      DirectoryChanges* made = nullptr;
      if (!changes_of(dir_fd, true, made)) return -1;
      return create_in(dir_fd, *made, name, mode, flags);
    } else {
      return -1;
    }
  }
  return open_real(dir_fd, name, flags);
}

int Overlay::openat(int dir_fd, const char* path, int flags, mode_t mode) {
  Parent parent;
  if (resolve_parent(dir_fd, path, parent) != 0) return -1;
  int fd = open_in(parent.fd, parent.name.empty() ? EntryName(".") : parent.name, flags, mode);
  release_parent(parent);
  return fd;
}

int Overlay::openat_beneath(int root_fd, const char* path, int flags) {
  int fd = host_.openat_beneath(root_fd, path, read_only_flags(flags));
  if (fd < 0 && errno == EACCES && writes(flags)) fd = host_.openat_beneath(root_fd, path, O_PATH | (flags & O_DIRECTORY));
  if (fd < 0) {
    // A walk refused on the way (a link out of the root, a loop) is told
    // to the observer; a missing entry is the usual answer and is not.
    const int err = errno;
    std::string root;
    if (observer_ != nullptr && err != ENOENT && path_of_fd(root_fd, root) == 0) {
      emit(OverlayEvent::Kind::Open, root + "/" + path, false, err, nullptr);
    }
    return fail(err);
  }
  struct stat st {};
  std::string target;
  if (host_.fstat(fd, &st) != 0 || path_of_fd(fd, target) != 0) {
    int err = errno;
    host_.close(fd);
    return fail(err);
  }
  // The walk went through the real names; the target's own name decides
  // whether the run has removed or replaced it since.
  if (!S_ISDIR(st.st_mode)) {
    Parent parent;
    DirectoryChanges* dir = nullptr;
    if (resolve_parent(AT_FDCWD, target.c_str(), parent) != 0 || !changes_of(parent.fd, false, dir)) {
      int err = errno;
      release_parent(parent);
      host_.close(fd);
      return fail(err);
    }
    const FileRef* change = dir != nullptr ? dir->change(parent.name.view()) : nullptr;
    if (change != nullptr) {
      host_.close(fd);
      int answer = -1;
      int err = ENOENT;
      if (*change) {
        // The name is known to exist in memory; with O_CREAT and O_EXCL left in, open_made would
        // refuse it with EEXIST.
        answer = open_in(parent.fd, parent.name, flags & ~(O_CREAT | O_EXCL), 0);
        err = errno;
      } else {
        emit(OverlayEvent::Kind::Open, target, false, ENOENT, nullptr);
      }
      release_parent(parent);
      errno = err;
      return answer;
    }
    release_parent(parent);
  }
  if (writes(flags)) {
    if (int refusal = rules_.write_refusal(fd, st, flags, nullptr); refusal != 0) {
      return refuse_open(fd, target, refusal, &st);
    }
  }
  DescriptionRef description = description_of_open(st, flags);
  description->path = target;
  descriptors_.adopt(fd, description);
  changes_.adjust(st);
  emit(OverlayEvent::Kind::Open, target, true, 0, &st);
  return fd;
}

int Overlay::close(int fd) {
  // Forgotten before the close: once the host has closed the number it may be given out again, and
  // a later forget could drop the new owner's description.
  descriptors_.forget(fd);
  return host_.close(fd);
}

int Overlay::duplicate(int fd, int lowest) {
  int copy = host_.duplicate(fd, lowest);
  if (copy < 0) return -1;
  // Both numbers get the same Description, so offset and append mode are shared as after dup. A
  // descriptor the overlay does not know is copied on the host alone.
  if (const DescriptionRef* d = descriptors_.slot(fd)) descriptors_.adopt(copy, *d);
  return copy;
}

}  // namespace overlay
}  // namespace kormix::platform
