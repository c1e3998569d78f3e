#include "platform/file_sharing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>


namespace kormix::platform {

namespace {

// A file system that supports no locks at all still serves files; the
// protection between processes is simply absent there, as on DOS without
// file sharing. ENOLCK (no lock left, a lock server that does not answer)
// and EINVAL are failures of a file system that has locks: they fail closed.
bool no_locks_here(int err) { return err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

int FileSharing::set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (host_.lock(fd, F_OFD_SETLK, &lock) == 0) return 0;
  if (errno == EACCES || errno == EAGAIN) return EAGAIN;
  if (no_locks_here(errno)) return 0;
  return errno;
}

FileSharing::~FileSharing() {
  for (auto& [key, entry] : entries_) {
    if (entry.owns_lock_fd) host_.close(entry.lock_fd);
  }
}

FileSharing::Entries::iterator FileSharing::find(const FileIdentity& id) {
  const Key key{id.device, id.inode};
  // From the newest: the file opened last is most often the one closed next.
  for (auto it = entries_.end(); it != entries_.begin();) {
    --it;
    if (it->first == key) return it;
  }
  return entries_.end();
}

int FileSharing::acquire(const FileIdentity& id, int fd, bool writer) {
  auto it = find(id);
  if (it == entries_.end()) {
    int rc = set_lock(fd, writer ? F_WRLCK : F_RDLCK);
    if (rc != 0) return rc;
    Entry entry;
    entry.lock_fd = fd;
    entry.write_lock = writer;
    (writer ? entry.writers : entry.readers) = 1;
    entries_.emplace_back(Key{id.device, id.inode}, entry);
    return 0;
  }
  Entry& entry = it->second;
  if (writer && !entry.write_lock) {
    // The process's read lock sits on another open file description, where
    // it would conflict with the write lock, so it is moved to the writer's
    // description. Another process can step in between the two calls; the
    // write lock then fails and the read lock is put back.
    set_lock(entry.lock_fd, F_UNLCK);
    int rc = set_lock(fd, F_WRLCK);
    if (rc != 0) {
      set_lock(entry.lock_fd, F_RDLCK);
      return rc;
    }
    if (entry.owns_lock_fd) host_.close(entry.lock_fd);
    entry.lock_fd = fd;
    entry.owns_lock_fd = false;
    entry.write_lock = true;
  }
  (writer ? entry.writers : entry.readers)++;
  return 0;
}

bool FileSharing::release(const FileIdentity& id, int fd, bool writer, bool* last, bool* fd_locked) {
  if (last != nullptr) *last = false;
  if (fd_locked != nullptr) *fd_locked = false;
  auto it = find(id);
  if (it == entries_.end()) {
    if (last != nullptr) *last = true;
    return true;
  }
  Entry& entry = it->second;
  (writer ? entry.writers : entry.readers)--;
  if (entry.writers + entry.readers == 0) {
    // Closing the description's last descriptor drops the lock.
    if (entry.owns_lock_fd && entry.lock_fd != fd) host_.close(entry.lock_fd);
    if (last != nullptr) *last = true;
    if (fd_locked != nullptr) *fd_locked = entry.lock_fd == fd;
    // Order does not matter: the last entry takes the place of this one.
    *it = std::move(entries_.back());
    entries_.pop_back();
    return true;
  }
  if (entry.write_lock && entry.writers == 0) {
    // Only readers are left: others may read again. A description opened
    // write-only cannot carry a read lock; the write lock then stays.
    if (set_lock(entry.lock_fd, F_RDLCK) == 0) entry.write_lock = false;
  }
  if (fd == entry.lock_fd) {
    entry.owns_lock_fd = true;
    return false;
  }
  return true;
}

int FileSharing::test_unused(const FileIdentity& id, int fd) {
  auto it = find(id);
  // Asked through the description that carries this process's own lock, the
  // kernel reports only the locks of others.
  int probe = it != entries_.end() ? it->second.lock_fd : fd;
  if (probe < 0) return 0;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (host_.lock(probe, F_OFD_GETLK, &lock) != 0) return no_locks_here(errno) ? 0 : errno;
  return lock.l_type == F_UNLCK ? 0 : EAGAIN;
}

bool FileSharing::held(const FileIdentity& id) const {
  const Key key{id.device, id.inode};
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
}

}  // namespace kormix::platform
