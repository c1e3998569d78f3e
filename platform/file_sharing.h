// File sharing between kormix processes: open file description locks
// (F_OFD_SETLK) on whole files, one lock per file per process, so that the
// opens of one process never conflict with each other.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/dos_services.h"
#include "platform/host_calls.h"

namespace kormix::platform {

class FileSharing {
 public:
  explicit FileSharing(Host& host) : host_(host) {}
  ~FileSharing();
  FileSharing(const FileSharing&) = delete;
  FileSharing& operator=(const FileSharing&) = delete;

  // Registers a new handle's descriptor fd on the file id, opened for writing
  // or only for reading. 0 on success; EAGAIN when another process holds a
  // conflicting lock; another errno when the host refuses.
  int acquire(const FileIdentity& id, int fd, bool writer);
  // Makes room for one more file, so that the acquire that follows
  // allocates nothing.
  void make_room() { entries_.reserve(entries_.size() + 1); }
  // The handle of fd on id is being closed. True when the caller closes fd;
  // false when the table keeps fd, because its description carries the lock
  // that the file's other handles still need. last (when given) tells
  // whether no handle of the file is left, and fd_locked whether fd's
  // description still carries the process's lock, which closing fd drops.
  bool release(const FileIdentity& id, int fd, bool writer, bool* last = nullptr, bool* fd_locked = nullptr);
  // 0 when no other process holds the file open (or the file system has no
  // locks at all), EAGAIN when one does, another errno when the host could
  // not say. fd is a descriptor of the file, used when this process has
  // none of its own.
  int test_unused(const FileIdentity& id, int fd);
  // Whether this process has the file open on some handle.
  bool held(const FileIdentity& id) const;

 private:
  struct Entry {
    int lock_fd = -1;         // the descriptor whose description carries the lock
    bool owns_lock_fd = false;  // its handle is closed; the table closes it
    bool write_lock = false;
    int readers = 0;
    int writers = 0;
  };
  using Key = std::pair<uint64_t, uint64_t>;
  using Entries = std::vector<std::pair<Key, Entry>>;
  int set_lock(int fd, short type);
  Entries::iterator find(const FileIdentity& id);

  Host& host_;
  // A run holds a few files at a time: a short list, searched in turn.
  Entries entries_;
};

}  // namespace kormix::platform
