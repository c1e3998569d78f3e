#include "platform/file_opener.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "dosrules/dos_names.h"
#include "platform/entry_attributes.h"

namespace kormix::platform {

namespace {

// The table's record of a handle being opened, filled where it lies: it is
// removed again unless the open is kept.
class NewRecord {
 public:
  explicit NewRecord(HandleTable& table) : table_(table), record_(table.open_record(number_)) {}
  ~NewRecord() {
    if (record_ != nullptr && !kept_) table_.remove(number_);
  }
  NewRecord(const NewRecord&) = delete;
  NewRecord& operator=(const NewRecord&) = delete;

  explicit operator bool() const { return record_ != nullptr; }
  OpenHandle& handle() { return *record_; }
  // A fresh record holds an empty file handle.
  FileHandle& file() { return *record_->file(); }
  Handle keep() {
    kept_ = true;
    return number_;
  }

 private:
  HandleTable& table_;
  Handle number_ = 0;
  OpenHandle* record_;
  bool kept_ = false;
};

}  // namespace

Problem FileOpener::open_existing(Drive& drive, const DirectoryRef& dir_ref, HostEntry& entry, uint8_t access,
                                  const std::string& dos_name, Handle& out) {
  Directory& dir = *dir_ref;
  const bool writer = access != 0;
  // The type alone keeps directories and device nodes from being opened;
  // the rest is decided by what the open gives.
  if (entry.refused || S_ISDIR(entry.st.st_mode) || is_system_entry(entry.st)) {
    return Problem::dos(dos_error::kAccessDenied);
  }
  if (writer && entry.stat_known && is_read_only(entry.st)) return Problem::dos(dos_error::kAccessDenied);
  NewRecord record(handles_);
  if (!record) return Problem::dos(dos_error::kTooManyOpenFiles);
  const int flags = (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd(names_.open_entry(drive, dir, entry, flags), host_.calls());
  if (!fd) {
    if (entry.link && refuses_link(errno)) return Problem::dos(dos_error::kAccessDenied);
    return Problem::host(errno, HostNames::open_call(entry), entry.host_name);
  }
  // What was opened decides, not what was looked at a moment before.
  FileHandle& file = record.file();
  const struct stat& st = file.opened_state;
  if (host_.fstat(fd.get(), &file.opened_state) != 0) return Problem::host(errno, HostFunction::Fstat, entry.host_name);
  if (!S_ISREG(st.st_mode) || (writer && is_read_only(st))) return Problem::dos(dos_error::kAccessDenied);
  // DOS has no hard links: writing through one would change the file under
  // its other names too, possibly outside the drive.
  if (writer && st.st_nlink > 1) return Problem::dos(dos_error::kAccessDenied);
  OpenHandle& h = record.handle();
  io_.file_handle(drive, dir_ref, dos_name, entry.host_name, h);
  h.readable = access != 1;
  h.writable = writer;
  if (!entry.link) {
    file.index_stamp = entry.index_stamp;
    file.exact = entry.host_name == dos_name;
  }
  if (int rc = sharing_.acquire(h.id, fd.get(), writer); rc != 0) return sharing_problem(rc);
  file.fd = std::move(fd);
  out = record.keep();
  return Problem{};
}

Problem FileOpener::create_new(Drive& drive, const DirectoryRef& dir, const dosrules::DosTemplate& name,
                               uint8_t attribute, bool& appeared, Handle& out) {
  appeared = false;
  NewRecord record(handles_);
  if (!record) return Problem::dos(dos_error::kTooManyOpenFiles);
  const std::string host_name = dosrules::lower_case_text(name);
  const std::string dos_name = dosrules::name_text(name);
  // Once the file is made, nothing may fail for want of memory: the lock's
  // record gets its room first.
  sharing_.make_room();
  const bool index_was_current = names_.index_is_current(*dir);
  UniqueFd fd(host_.openat(dir->fd.get(), host_name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666),
              host_.calls());
  if (!fd) {
    if (errno == EEXIST) {
      appeared = true;
      return Problem{};
    }
    return Problem::host(errno, HostFunction::Openat, host_name);
  }
  names_.note_change(*dir, host_name, true, index_was_current);
  FileHandle& file = record.file();
  struct stat& st = file.opened_state;
  if (host_.fstat(fd.get(), &st) != 0) return Problem::host(errno, HostFunction::Fstat, host_name);
  if (attribute & attribute::kReadOnly) {
    // DOS makes the file read-only but hands out a read/write handle.
    if (host_.fchmod(fd.get(), st.st_mode & 07555) != 0) return Problem::host(errno, HostFunction::Fchmod, host_name);
    if (host_.fstat(fd.get(), &st) != 0) return Problem::host(errno, HostFunction::Fstat, host_name);
  }
  OpenHandle& h = record.handle();
  io_.file_handle(drive, dir, dos_name, host_name, h);
  h.readable = h.writable = true;
  if (int rc = sharing_.acquire(h.id, fd.get(), true); rc != 0) return sharing_problem(rc);
  file.fd = std::move(fd);
  out = record.keep();
  return Problem{};
}

}  // namespace kormix::platform
