/*
 * Carries out the DOS services that make, close and use handles. open and create first locate the
 * name: a device goes straight into the handle table, while a file passes through the opener,
 * which gives back the new number. The remaining calls start from a number and answer
 * kInvalidHandle when handles_ does not know it. Failures become DOS answers through answers_,
 * with a HostOperation beside them where the host may have been the cause. A located answer lasts
 * only until the next locate, so open and create must finish with it before another name is
 * located.
 */
#include <cerrno>
#include <string>
#include <utility>

#include "dosrules/dos_names.h"
#include "platform/posix_dos_work.h"

namespace kormix::platform {

// Locates a name that must exist: a device, or a DOS name in its directory.
Problem PosixDosWork::locate_existing(const std::string& name, const Location*& out) {
  // out is read before the problem is checked, so locate must set it even when it fails. A device
  // returns early because it needs no DOS name; a path that leads to no name is answered as a
  // missing file.
  Problem problem = names_.locate(name, out);
  if (out->device || !problem.ok()) return problem;
  if (!out->name) return Problem::dos(dos_error::kFileNotFound);
  return Problem{};
}

// Shared by open and by create when the file already exists, so both report a failure alike. Any
// access other than 0 counts as an open for writing in that report.
DosResult<Handle> PosixDosWork::open_entry(Drive& drive, const DirectoryRef& dir, HostEntry& entry, uint8_t access,
                                       const std::string& dos_name) {
  Handle number = 0;
  const Problem problem = opener_.open_existing(drive, dir, entry, access, dos_name, number);
  if (!problem.ok()) {
    return answers_.fail<Handle>(problem.about(dos_name),
                                 access != 0 ? HostOperation::OpenForWrite : HostOperation::Open);
  }
  return DosResult<Handle>::success(number);
}

DosResult<Handle> PosixDosWork::open(const std::string& name, uint8_t access) {
  // Only the low three bits choose the access; the sharing and inheritance bits above them are
  // dropped. 42h becomes 2, read and write, while 43h becomes 3 and is refused.
  access &= 0x07;
  if (access > 2) return answers_.fail<Handle>(dos_error::kInvalidAccess);
  const HostOperation operation = access ? HostOperation::OpenForWrite : HostOperation::Open;
  const Location* where = nullptr;
  Problem problem = locate_existing(name, where);
  if (!problem.ok()) return answers_.fail<Handle>(problem.about(name), operation);
  if (where->device) return open_device(*where->device);
  // The shortcut holds nothing during an open (it lets go on entry): the
  // name is looked up.
  HostEntry entry;
  problem = names_.find_existing(*where->drive, *where->dir, *where->name, where->name_text, entry, false);
  if (!problem.ok()) return answers_.fail<Handle>(problem.about(where->name_text), operation);
  return open_entry(*where->drive, where->dir, entry, access, where->name_text);
}

DosResult<Handle> PosixDosWork::create(const std::string& name, uint8_t attribute) {
  // Checked before the name is located, so a volume label or directory attribute is refused even
  // for a device name.
  if (attribute & (attribute::kVolume | attribute::kDirectory)) return answers_.fail<Handle>(dos_error::kAccessDenied);
  const Location* located = nullptr;
  Problem problem = names_.locate(name, located);
  const Location& where = *located;
  // Tested before the problem, so creating a reserved device name simply opens the device.
  if (where.device) return open_device(*where.device);
  if (!problem.ok()) return answers_.fail<Handle>(problem.about(name), HostOperation::Create);
  if (!where.name) return answers_.fail<Handle>(dos_error::kFileNotFound);
  Drive* drive = where.drive;
  const DirectoryRef& dir = where.dir;
  // Points into the located answer; nothing in the loop below may locate another name while it is
  // in use.
  const dosrules::DosTemplate* t = &*where.name;
  // An existing file is opened as it is, never truncated: the run-time layer
  // creates only what open has just reported missing, and a file that has
  // appeared since then belongs to someone else.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HostEntry entry;
    int err = 0;
    // Usual path: the first lookup finds nothing and create_new makes the file. If the name
    // appears between the two, the second round's lookup finds it and opens it with access 2, read
    // and write.
    switch (names_.lookup(*drive, *dir, *t, where.name_text, entry, err)) {
      case Lookup::Found:
        return open_entry(*drive, dir, entry, 2, where.name_text);
      case Lookup::Ambiguous:
        return answers_.fail<Handle>(dos_error::kAccessDenied);
      case Lookup::HostError:
        return answers_.fail<Handle>(Problem::host(err, HostFunction::Unknown, where.name_text), HostOperation::Create);
      case Lookup::Missing:
        break;
    }
    Handle number = 0;
    bool appeared = false;
    problem = opener_.create_new(*drive, dir, *t, attribute, appeared, number);
    // Tested before problem, so that losing this race leads to another lookup rather than a failed
    // create.
    if (appeared) continue;  // it appeared meanwhile: open it once more
    if (!problem.ok()) return answers_.fail<Handle>(problem.about(where.name_text), HostOperation::Create);
    return DosResult<Handle>::success(number);
  }
  // Reached when the name was missing at both lookups and yet appeared before both creations. The
  // limit of two rounds keeps a name that comes and goes from holding the call forever.
  return answers_.fail<Handle>(dos_error::kAccessDenied);
}

DosStatus PosixDosWork::close(Handle handle) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return answers_.fail<Nothing>(dos_error::kInvalidHandle);
  // The record is read where it is and its number freed before the host
  // close, whose critical error may close handles again.
  OpenHandle& closing = *h;
  FileHandle* file = closing.file();
  // A handle without a file has no descriptor to give up here, so only its table entry goes.
  if (file == nullptr) {
    handles_.remove(handle);
    return DosStatus::success({});
  }
  // Remembered while the record still holds its descriptor, which the next line takes out.
  last_closed_.remember(closing, *file, io_.write_generation());
  int fd = file->fd.release();
  bool last = false;
  bool fd_locked = false;
  // From here the raw descriptor has three possible ends: sharing_ does not release it, the kept
  // file takes it over, or it is closed below. Only in the last case may this function close it.
  const bool released = sharing_.release(closing.id, fd, closing.writable, &last, &fd_locked);
  // Offered to the kept file only when sharing_ has released it and reports the last use. This
  // must come before the handle is removed, because closing and file point into its record.
  const bool kept = released && last && kept_file_.keep_closed(closing, *file, fd, fd_locked, io_.write_generation());
  handles_.remove(handle);
  if (!released || kept) return DosStatus::success({});
  // close is not retried: after EINTR the descriptor is gone all the same.
  if (host_.close(fd) != 0 && errno != EINTR) {
    // The handle is already gone when this failure is reported, so closing the same number again
    // finds no handle unless the number has been reused.
    return answers_.fail<Nothing>(Problem::host(errno, HostFunction::Close), HostOperation::Other);
  }
  return DosStatus::success({});
}

DosResult<uint16_t> PosixDosWork::read(Handle handle, uint8_t* buffer, uint16_t count) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return answers_.fail<uint16_t>(dos_error::kInvalidHandle);
  if (!h->readable) return answers_.fail<uint16_t>(dos_error::kAccessDenied);
  // Comes after the handle and access checks, so a zero count on a bad or write-only handle still
  // fails.
  if (count == 0) return DosResult<uint16_t>::success(0);
  return answers_.io_answer<uint16_t>(io_.read(*h, buffer, count), HostOperation::Read);
}

DosResult<uint16_t> PosixDosWork::write(Handle handle, const uint8_t* buffer, uint16_t count) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return answers_.fail<uint16_t>(dos_error::kInvalidHandle);
  if (!h->writable) return answers_.fail<uint16_t>(dos_error::kAccessDenied);
  // Unlike in read, a zero count is passed on: in DOS, writing zero bytes sets the file's size to
  // the current position.
  return answers_.io_answer<uint16_t>(io_.write(*h, buffer, count), HostOperation::Write);
}

DosResult<uint32_t> PosixDosWork::seek(Handle handle, int32_t offset, SeekMethod method) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return answers_.fail<uint32_t>(dos_error::kInvalidHandle);
  // Methods 0, 1 and 2 are the valid ones. The handle is checked first, so a bad handle with a bad
  // method answers kInvalidHandle.
  if (static_cast<uint8_t>(method) > 2) return answers_.fail<uint32_t>(dos_error::kInvalidFunction);
  return answers_.io_answer<uint32_t>(io_.seek(*h, offset, method), HostOperation::Other);
}

DosResult<uint16_t> PosixDosWork::device_information(Handle handle) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return answers_.fail<uint16_t>(dos_error::kInvalidHandle);
  return DosResult<uint16_t>::success(h->info);
}

DosStatus PosixDosWork::set_device_information(Handle handle, uint16_t info) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return answers_.fail<Nothing>(dos_error::kInvalidHandle);
  // The high byte must be zero and the handle must be a character device: 0120h is refused
  // everywhere, 0020h only on files. An accepted word is not stored, so device_information goes on
  // reporting the old one.
  if ((info >> 8) != 0 || (h->info & device_info::kCharDevice) == 0) {
    return answers_.fail<Nothing>(dos_error::kInvalidFunction);
  }
  // Raw mode changes nothing here: the host terminal is left as the user set it.
  return DosStatus::success({});
}

DosResult<FileIdentity> PosixDosWork::handle_identity(Handle handle) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return answers_.fail<FileIdentity>(dos_error::kInvalidHandle);
  // Answers from the identity kept in the handle's record, without asking the host again.
  return DosResult<FileIdentity>::success(h->id);
}

}  // namespace kormix::platform
