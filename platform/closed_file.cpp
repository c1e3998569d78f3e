#include "platform/closed_file.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace kormix::platform {

void LastClosedFile::remember(const OpenHandle& closing, const FileHandle& file, uint64_t write_generation) {
  Closed closed{file.dir->device, file.dir->inode, file.dos_name, closing.id};
  if (!file.wrote && file.opened_generation == write_generation) {
    // Nothing this process did since the open can have changed the file:
    // its state then is the one every answer about it was based on.
    closed.size = file.opened_state.st_size;
    closed.ctime = file.opened_state.st_ctim;
    closed.state_known = true;
  } else {
    // The descriptor must still be open here, as the state is read through it. If that fails,
    // state_known stays false and check_looked refuses this name.
    struct stat st {};
    if (host_.fstat(file.fd.get(), &st) == 0) {
      closed.size = st.st_size;
      closed.ctime = st.st_ctim;
      closed.state_known = true;
    }
  }
  last_ = closed;
}

// The directory is matched by device and inode, so the path it was reached by does not matter.
bool LastClosedFile::is_last_closed(const Directory& dir, const std::string& dos_name) const {
  return last_ && last_->dir_device == dir.device && last_->dir_inode == dir.inode &&
         same_name(last_->dos_name, dos_name);
}

Problem LastClosedFile::check_before_unlink(Drive& drive, Directory& dir, const std::string& dos_name,
                                            const HostEntry& entry) {
  // Other names return here without the cost of a host call.
  if (!is_last_closed(dir, dos_name)) return Problem{};
  HostEntry now;
  if (const Problem problem = look(drive, dir, entry.host_name, now); !problem.ok()) return problem;
  return check_looked(dir, dos_name, now);
}

Problem LastClosedFile::look(Drive& drive, Directory& dir, const std::string& host_name, HostEntry& now) {
  if (host_.fstatat(dir.fd.get(), host_name.c_str(), &now.st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Problem::host(errno, HostFunction::Fstatat, host_name);
  }
  if (S_ISLNK(now.st.st_mode)) now.host_name = host_name;
  if (int err = names_.describe(drive, dir, now); err != 0) return Problem::host(err, HostFunction::Unknown, host_name);
  return Problem{};
}

Problem LastClosedFile::check_looked(const Directory& dir, const std::string& dos_name, const HostEntry& now) const {
  if (!is_last_closed(dir, dos_name)) return Problem{};
  const Closed& closed = *last_;
  // A rewrite of equal length, say 10 bytes over 10, keeps identity and size, so only the ctime
  // can show it.
  const bool unchanged = !now.refused && closed.state_known && identity_of(now.st) == closed.id &&
                         now.st.st_size == closed.size && now.st.st_ctim.tv_sec == closed.ctime.tv_sec &&
                         now.st.st_ctim.tv_nsec == closed.ctime.tv_nsec;
  if (!unchanged) return Problem::dos(dos_error::kAccessDenied, dos_error::kSharingViolation);
  return Problem{};
}

}  // namespace kormix::platform
