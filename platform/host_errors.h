// Host failures as DOS answers: the one mapping from errno to DOS error codes
// and to critical errors (EINTR never gets here: the host calls retry it).
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/dos_services.h"

namespace kormix::platform {

// What the failing host call was doing, as far as the DOS answer depends on it.
enum class HostOperation : uint8_t {
  Open,          // open for reading, name lookups, find
  OpenForWrite,  // open with write or read/write access
  Create,
  Delete,
  Read,
  Write,
  Other,  // seek, close, device information, identity of a handle
};

// The class of the device a critical error is reported for.
enum class DeviceClass : uint8_t { Disk, Character };

// The ordinary DOS failure: the code returned and the extended error of 59h.
struct DosFailure {
  uint16_t code = 0;
  uint16_t extended = 0;
};

// A host failure is either a critical error (interrupt 24h) or a DOS failure.
struct HostFailure {
  std::optional<CriticalError> critical;
  DosFailure failure;
};

// The answer of an internal step: success, a DOS code, or a host errno for
// map_host_error to turn into a DOS answer or a critical error.
struct Problem {
  uint16_t code = 0;
  uint16_t extended = 0;
  int host_errno = 0;
  bool ok() const { return code == 0 && host_errno == 0; }
  static Problem dos(uint16_t c, uint16_t ext = 0) { return Problem{c, ext ? ext : c, 0}; }
  static Problem host(int err) { return Problem{0, 0, err}; }
  // A host failure inside a search, whatever its errno, is a general
  // failure of the device: a search that ended early as "no more files"
  // would let a caller act as if it had seen every match.
  static Problem search(int) { return Problem{0, 0, EIO}; }
};

// The decisions taken on an errno before (or instead of) the table above,
// where the same errno means something else for one step.

// The answers of openat2 that mean the link's walk leaves the root, dangles,
// loops or is not allowed: an entry that refuses access, not a host failure.
bool refuses_link(int err);

// The entry vanished between the scan (or lookup) and its examination.
bool vanished(int err);

// A failure of the host itself (no memory, no descriptor left, an I/O
// error) that says nothing about the file a call concerns.
bool says_nothing_about_the_file(int err);

// A directory of a path that the walk looked up (lookup_failed) or opened
// and could not: a missing directory is "path not found", a link out of the
// root is refused; anything else goes to the table.
Problem walk_problem(int err, bool opening, bool link);

// A read of user.DOSATTRIB that failed: the entry has none (the host says
// so), refuses access, or the host failed.
enum class AttributeReadFailure : uint8_t { None, Refused, Failed };
AttributeReadFailure attribute_read_failure(int err);

// A write that failed with err after some bytes, or for lack of room (a
// full disk, a quota, the file-size limit), answers with the short count.
bool ends_write_short(int err);

// An open of a found file for keeping that failed with err: refused, a link
// after all, or no descriptor left. Looking at the entry instead answers.
bool look_instead_of_open(int err);

// The answer of the sharing lock (0, or an errno): EAGAIN is another
// process's lock, a sharing violation.
Problem sharing_problem(int rc);

// Maps one errno value for an operation on a device of a class.
HostFailure map_host_error(int err, HostOperation operation, DeviceClass device_class);

// The extended error DOS records after a critical error that was failed
// (13h + the critical code).
uint16_t extended_error_of_critical(uint8_t code);

}  // namespace kormix::platform
