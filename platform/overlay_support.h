// What the overlay's units share: small host facts and the forms of an
// open the overlay makes instead of the caller's.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kormix::platform::overlay {

std::string proc_path(int fd);
inline int access_of(int flags) { return flags & O_ACCMODE; }
inline bool writes(int flags) { return !(flags & O_PATH) && access_of(flags) != O_RDONLY; }
// The read-only form of an open: the overlay never holds a real file open
// for writing, whatever the caller asked for.
int read_only_flags(int flags);
inline bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}
inline bool special_name(std::string_view name) { return name.empty() || name == "." || name == ".."; }
// The inode flags of an open file, or 0 when the file system keeps none.
int inode_flags(int fd);
std::optional<uint64_t> statvfs_free(int fd);
void stat_of(const struct statx& sx, struct stat& st);
// Whether this process's effective capabilities hold CAP_DAC_OVERRIDE, as
// root's normally do (not in every container).
bool has_dac_override();

}  // namespace kormix::platform::overlay
