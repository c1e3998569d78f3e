// The descriptors the overlay hands out, each naming an open file
// description, and the whole-file locks taken on them, which the overlay
// keeps here and never takes on the host.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/run_changes.h"

namespace kormix::platform::overlay {

// An open file description: what dup'ed descriptors share.
struct Description {
  bool directory = false;
  Identity id;             // the real identity, or the memory file's
  FileRef memory;          // set once the file's bytes live in memory
  int access = O_RDONLY;   // what the caller asked for
  bool append = false;
  uint64_t offset = 0;     // for read/write/lseek of a memory file
  std::string path;        // absolute host path
  short lock_type = F_UNLCK;
  std::optional<struct stat> opened_stat;  // what the open saw, for the caller's first fstat
  DirectoryChanges* changes = nullptr;     // a directory's changes, once it has any
};
using DescriptionRef = std::shared_ptr<Description>;

// The description an open with flags makes of the file st.
DescriptionRef description_of_open(const struct stat& st, int flags);

class DescriptorTable {
 public:
  // By descriptor number: descriptors are small and dense, and nearly every
  // call looks one up.
  const DescriptionRef* slot(int fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < slots_.size() && slots_[fd] ? &slots_[fd] : nullptr;
  }
  Description* find(int fd) const {
    const DescriptionRef* d = slot(fd);
    return d == nullptr ? nullptr : d->get();
  }
  // Enters the host descriptor fd as one of description; returns fd.
  int adopt(int fd, DescriptionRef description);
  void forget(int fd);
  std::size_t size() const { return count_; }
  // The descriptors held, lowest first.
  std::vector<int> held() const;

  // Whether the overlay itself refuses a lock of type (F_RDLCK, F_WRLCK) on
  // d: 0, or the errno the host would answer. Other processes' locks are the
  // caller's to ask about.
  int lock_refusal(const Description& d, short type) const;
  // The lock that would stop one of type on d: the holder's, or null.
  const Description* conflicting_lock(const Description& d, short type) const;

 private:
  std::vector<DescriptionRef> slots_;
  std::size_t count_ = 0;
};

}  // namespace kormix::platform::overlay
