/*
 * Keeps open file descriptions in a vector indexed by descriptor number, where several slots may
 * share one description. Lock checks scan those slots and compare file identities, so separate
 * opens of one file meet each other's locks.
 */
#include "overlay/descriptor_table.h"

#include <cerrno>

namespace kormix::platform::overlay {

DescriptionRef description_of_open(const struct stat& st, int flags) {
  auto description = std::make_shared<Description>();
  description->directory = S_ISDIR(st.st_mode);
  description->id = identity_of(st);
  // O_PATH overrides the access bits, so such a descriptor counts as read-only and a write lock on
  // it gets EBADF.
  description->access = (flags & O_PATH) ? O_RDONLY : (flags & O_ACCMODE);
  description->append = (flags & O_APPEND) != 0;
  return description;
}

int DescriptorTable::adopt(int fd, DescriptionRef description) {
  if (static_cast<std::size_t>(fd) >= slots_.size()) slots_.resize(static_cast<std::size_t>(fd) + 1);
  // Replacing a filled slot leaves the count unchanged.
  if (!slots_[fd]) ++count_;
  slots_[fd] = std::move(description);
  return fd;
}

void DescriptorTable::forget(int fd) {
  if (slot(fd) != nullptr) {
    slots_[fd].reset();
    --count_;
  }
}

std::vector<int> DescriptorTable::held() const {
  std::vector<int> out;
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
    if (slots_[fd]) out.push_back(static_cast<int>(fd));
  }
  return out;
}

const Description* DescriptorTable::conflicting_lock(const Description& d, short type) const {
  for (const DescriptionRef& other : slots_) {
    // Dup'ed descriptors share one description, so the pointer test keeps a lock from conflicting
    // with itself.
    if (!other || other.get() == &d || other->id != d.id || other->lock_type == F_UNLCK) continue;
    // Two F_RDLCK coexist; a conflict needs F_WRLCK on either side.
    if (type == F_WRLCK || other->lock_type == F_WRLCK) return other.get();
  }
  return nullptr;
}

// As the host: a lock needs the access of its kind, and meets every other
// description's lock of the file, whichever descriptor holds it.
int DescriptorTable::lock_refusal(const Description& d, short type) const {
  if ((type == F_WRLCK && d.access == O_RDONLY) || (type == F_RDLCK && d.access == O_WRONLY)) return EBADF;
  return conflicting_lock(d, type) != nullptr ? EAGAIN : 0;
}

}  // namespace kormix::platform::overlay
