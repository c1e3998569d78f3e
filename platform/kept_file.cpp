#include "platform/kept_file.h"

#include <utility>

namespace kormix::platform {

void KeptFile::let_go() { kept_.reset(); }

const Kept* KeptFile::held_for(const Directory& dir, const std::string& dos_name) const {
  if (kept_ && kept_->dir.get() == &dir && same_name(kept_->dos_name, dos_name)) return &*kept_;
  return nullptr;
}

void KeptFile::stay_only_at(const Directory* dir, const std::string& dos_name) {
  if (kept_ && (dir == nullptr || held_for(*dir, dos_name) == nullptr)) let_go();
}

std::optional<FileIdentity> KeptFile::take_seen(const Directory& dir, const std::string& dos_name) {
  if (!std::exchange(seen_.valid, false)) return std::nullopt;
  if (seen_.dir_device == dir.device && seen_.dir_inode == dir.inode && same_name(seen_.dos_name, dos_name)) {
    return seen_.id;
  }
  return std::nullopt;
}

void KeptFile::saw(const Directory& dir, const std::string& dos_name, FileIdentity id) {
  seen_ = Seen{true, dir.device, dir.inode, held_name(dos_name), id};
}

const Kept* KeptFile::kept_for(Directory& dir, const std::string& dos_name) {
  if (!kept_) return nullptr;
  if (kept_->exact && kept_->dir.get() == &dir && same_name(kept_->dos_name, dos_name)) return &*kept_;
  // Whether the directory is still as the index knows it is for the
  // delete to read, right before its unlink.
  if (!kept_->exact && kept_->dir.get() == &dir && same_name(kept_->dos_name, dos_name) && dir.index &&
      dir.index->stamp() == kept_->index_stamp) {
    return &*kept_;
  }
  let_go();
  return nullptr;
}

bool KeptFile::keep_closed(const OpenHandle& closing, FileHandle& file, int fd, bool fd_locked,
                                    uint64_t write_generation) {
  // Kept only while the open's look is all this process knows of the file:
  // its answers are based on that look.
  if ((file.index_stamp == 0 && !file.exact) || file.wrote || file.size_generation != write_generation ||
      file.opened_generation != write_generation || file.known_size != 0) {
    return false;
  }
  Kept& kept = kept_.emplace();
  // The lock a writer took is a write lock; a reader's lets others read, so
  // the delete still asks whether someone holds the file.
  kept.write_locked = fd_locked && closing.writable;
  kept.fd = UniqueFd(fd, host_.calls());
  kept.id = closing.id;
  kept.st = file.opened_state;
  kept.dir = std::move(file.dir);
  kept.dos_name = file.dos_name;
  kept.host_name = std::move(file.host_name);
  kept.index_stamp = file.index_stamp;
  kept.exact = file.exact;
  return true;
}

int KeptFile::keep_found(UniqueFd fd, const struct stat& st, const DirectoryRef& dir,
                                  const std::string& dos_name, const std::string& host_name, uint64_t index_stamp) {
  // Built in place: the record is large to move.
  Kept& kept = kept_.emplace();
  kept.id = identity_of(st);
  kept.st = st;
  kept.dir = dir;
  kept.dos_name = held_name(dos_name);
  kept.host_name = host_name;
  kept.index_stamp = index_stamp;
  kept.fd = std::move(fd);
  return kept.fd.get();
}

}  // namespace kormix::platform
