// Host failures as DOS answers: the one mapping from errno to DOS error codes
// and to critical errors (EINTR never gets here: the host calls retry it).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dos_services.h"
#include "platform/host_calls.h"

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
// map_host_error to turn into a DOS answer or a critical error. A failure
// keeps where it came from, the host call and the name it concerned, so
// that a test or a bug report can say what failed (describe). The name is
// held in a small buffer of its own, cut when longer: no allocation, and
// nothing to outlive.
struct Problem {
  static constexpr std::size_t kNameCapacity = 64;

  uint16_t code = 0;
  uint16_t extended = 0;
  int host_errno = 0;
  HostFunction call = HostFunction::Unknown;
  // A failure inside a search: answered as a failure of the device, whatever
  // its errno (answered_errno).
  bool in_search = false;

  bool ok() const { return code == 0 && host_errno == 0; }
  static Problem dos(uint16_t c, uint16_t ext = 0) {
    Problem p;
    p.code = c;
    p.extended = ext ? ext : c;
    return p;
  }
  static Problem host(int err, HostFunction call = HostFunction::Unknown, std::string_view name = {}) {
    Problem p;
    p.host_errno = err;
    p.call = call;
    p.set_name(name);
    return p;
  }
  // A host failure inside a search, whatever its errno, is a general
  // failure of the device: a search that ended early as "no more files"
  // would let a caller act as if it had seen every match. The errno is
  // kept for describe.
  static Problem search(int err, HostFunction call = HostFunction::Unknown, std::string_view name = {}) {
    Problem p = host(err, call, name);
    p.in_search = true;
    return p;
  }
  // This problem as a failure of a search (a host failure only).
  Problem as_search() const {
    Problem p = *this;
    p.in_search = host_errno != 0;
    return p;
  }
  // The errno the DOS answer is chosen by.
  int answered_errno() const { return in_search && host_errno != 0 ? EIO : host_errno; }

  // The name the failure concerned ("" when none was given).
  std::string_view name() const { return {name_, name_size_}; }
  bool name_cut() const { return name_cut_; }
  // Names the problem with name unless it names one already: a step above
  // the failing call knows the DOS name when the call knew only a host one.
  Problem about(std::string_view name) const {
    Problem p = *this;
    if (name_size_ == 0 && !ok()) p.set_name(name);
    return p;
  }

  // One line for a person: `unlinkat("E.TXT"): Permission denied (errno 13)`.
  std::string describe() const;

 private:
  void set_name(std::string_view name) {
    name_cut_ = name.size() > kNameCapacity;
    name_size_ = static_cast<uint8_t>(name_cut_ ? kNameCapacity : name.size());
    if (name_size_ != 0) std::memcpy(name_, name.data(), name_size_);
  }

  uint8_t name_size_ = 0;
  bool name_cut_ = false;
  char name_[kNameCapacity]{};
};

// GoogleTest prints a problem so.
void PrintTo(const Problem& problem, std::ostream* out);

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
// The problem names call and name when it is the host's.
Problem walk_problem(int err, bool opening, bool link, HostFunction call = HostFunction::Unknown,
                     std::string_view name = {});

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
