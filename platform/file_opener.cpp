#include "platform/file_opener.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/entry_attributes.h"

namespace kormix::platform {

Problem FileOpener::open_existing(Drive& drive, const DirectoryRef& dir_ref, HostEntry& entry, uint8_t access,
                                  const std::string& dos_name, OpenHandle& out) {
  Directory& dir = *dir_ref;
  const bool writer = access != 0;
  // The type alone keeps directories and device nodes from being opened;
  // the rest is decided by what the open gives.
  if (entry.refused || S_ISDIR(entry.st.st_mode) || is_system_entry(entry.st)) {
    return Problem::dos(dos_error::kAccessDenied);
  }
  if (writer && entry.stat_known && is_read_only(entry.st)) return Problem::dos(dos_error::kAccessDenied);
  if (!handles_.has_room()) return Problem::dos(dos_error::kTooManyOpenFiles);
  const int flags = (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd(names_.open_entry(drive, dir, entry, flags), host_.calls());
  if (!fd) {
    if (entry.link && refuses_link(errno)) return Problem::dos(dos_error::kAccessDenied);
    return Problem::host(errno);
  }
  // What was opened decides, not what was looked at a moment before.
  struct stat st {};
  if (host_.fstat(fd.get(), &st) != 0) return Problem::host(errno);
  if (!S_ISREG(st.st_mode) || (writer && is_read_only(st))) return Problem::dos(dos_error::kAccessDenied);
  // DOS has no hard links: writing through one would change the file under
  // its other names too, possibly outside the drive.
  if (writer && st.st_nlink > 1) return Problem::dos(dos_error::kAccessDenied);
  FileHandle& file = io_.file_handle(drive, dir_ref, dos_name, entry.host_name, st, out);
  out.readable = access != 1;
  out.writable = writer;
  if (!entry.link) {
    file.index_stamp = entry.index_stamp;
    file.exact = entry.host_name == dos_name;
  }
  if (int rc = sharing_.acquire(out.id, fd.get(), writer); rc != 0) return sharing_problem(rc);
  file.fd = std::move(fd);
  return Problem{};
}

Problem FileOpener::create_new(Drive& drive, const DirectoryRef& dir, const DosTemplate& name, uint8_t attribute,
                               bool& appeared, OpenHandle& out) {
  appeared = false;
  if (!handles_.has_room()) return Problem::dos(dos_error::kTooManyOpenFiles);
  const std::string host_name = lower_case_text(name);
  const bool index_was_current = names_.index_is_current(*dir);
  UniqueFd fd(host_.openat(dir->fd.get(), host_name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666),
              host_.calls());
  if (!fd) {
    if (errno == EEXIST) {
      appeared = true;
      return Problem{};
    }
    return Problem::host(errno);
  }
  names_.note_change(*dir, host_name, true, index_was_current);
  struct stat st {};
  if (host_.fstat(fd.get(), &st) != 0) return Problem::host(errno);
  if (attribute & attribute::kReadOnly) {
    // DOS makes the file read-only but hands out a read/write handle.
    if (host_.fchmod(fd.get(), st.st_mode & 07555) != 0) return Problem::host(errno);
    if (host_.fstat(fd.get(), &st) != 0) return Problem::host(errno);
  }
  FileHandle& file = io_.file_handle(drive, dir, name_text(name), host_name, st, out);
  out.readable = out.writable = true;
  if (int rc = sharing_.acquire(out.id, fd.get(), true); rc != 0) return sharing_problem(rc);
  file.fd = std::move(fd);
  return Problem{};
}

}  // namespace kormix::platform
