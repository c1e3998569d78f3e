#include "platform/host_errors.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace kormix::platform {

namespace {

enum class Critical : uint8_t { None, WriteProtect, InputOutput, NotReady, UnknownMedia };

// One row of the table. When critical is not None, code and extended are not read, so those rows
// leave them 0.
struct ErrnoRule {
  int err;
  uint16_t code;      // the DOS code (0 = by operation: 5 for access, 1Fh otherwise)
  uint16_t extended;  // the extended error when it differs from the code
  Critical critical;
};

// Every errno the layer gives a specific answer; anything else falls back to
// 5 for the calls that concern access to a file and 1Fh for the others.
constexpr std::array<ErrnoRule, 22> kRules = {{
    {ENOENT, dos_error::kFileNotFound, 0, Critical::None},
    {ENOTDIR, dos_error::kPathNotFound, 0, Critical::None},
    {ENAMETOOLONG, dos_error::kPathNotFound, 0, Critical::None},
    {EACCES, dos_error::kAccessDenied, 0, Critical::None},
    {EPERM, dos_error::kAccessDenied, 0, Critical::None},
    {EISDIR, dos_error::kAccessDenied, 0, Critical::None},
    {ELOOP, dos_error::kAccessDenied, 0, Critical::None},
    {EXDEV, dos_error::kAccessDenied, 0, Critical::None},
    {ETXTBSY, dos_error::kAccessDenied, dos_error::kSharingViolation, Critical::None},
    {EAGAIN, dos_error::kAccessDenied, dos_error::kSharingViolation, Critical::None},
    {EMFILE, dos_error::kTooManyOpenFiles, 0, Critical::None},
    {ENFILE, dos_error::kTooManyOpenFiles, 0, Critical::None},
    {ENOSPC, dos_error::kAccessDenied, dos_error::kCannotMake, Critical::None},
    {EDQUOT, dos_error::kAccessDenied, dos_error::kCannotMake, Critical::None},
    {EBADF, dos_error::kInvalidHandle, 0, Critical::None},
    {EROFS, 0, 0, Critical::WriteProtect},
    {EIO, 0, 0, Critical::InputOutput},
    {ENXIO, 0, 0, Critical::NotReady},
    {ENODEV, 0, 0, Critical::NotReady},
    {ENOMEDIUM, 0, 0, Critical::NotReady},
    {EMEDIUMTYPE, 0, 0, Critical::UnknownMedia},
    {EEXIST, dos_error::kAccessDenied, 0, Critical::None},
}};

bool concerns_access(HostOperation op) {
  return op == HostOperation::Open || op == HostOperation::OpenForWrite || op == HostOperation::Create ||
         op == HostOperation::Delete;
}

bool is_transfer(HostOperation op) { return op == HostOperation::Read || op == HostOperation::Write; }

// A character device reports not_disk_transfer even for a read or write; a disk reports it only
// for operations that move no data.
CriticalError critical_error(DeviceClass cls, HostOperation op, uint8_t code) {
  CriticalError ce;
  ce.code = code;
  if (cls == DeviceClass::Character) {
    ce.not_disk_transfer = true;
    ce.device_attribute = 0x8000;
  } else {
    ce.not_disk_transfer = !is_transfer(op);
    ce.device_attribute = 0;
  }
  return ce;
}

// The name as text a person can read: quoted, its control and non-ASCII
// bytes as \xNN (a host name is any bytes but / and NUL).
void append_name(std::string& out, std::string_view name, bool cut) {
  out += '"';
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (cut) out += "...";
  out += '"';
}

}  // namespace

std::string Problem::describe() const {
  if (ok()) return "no problem";
  std::string out;
  if (call != HostFunction::Unknown) out += host_function_name(call);
  if (!name().empty()) {
    if (!out.empty()) out += '(';
    append_name(out, name(), name_cut());
    if (call != HostFunction::Unknown) out += ')';
  }
  if (!out.empty()) out += ": ";
  if (host_errno != 0) {
    out += std::strerror(host_errno);
    out += " (errno " + std::to_string(host_errno) + ")";
    if (in_search) out += ", a failure of the search";
  } else {
    out += "DOS error " + std::to_string(code);
    if (extended != code) out += " (extended " + std::to_string(extended) + ")";
  }
  return out;
}

void PrintTo(const Problem& problem, std::ostream* out) { *out << problem.describe(); }

// The sum is made in int, so it cannot wrap at 8 bits: code 0Ch gives 1Fh.
uint16_t extended_error_of_critical(uint8_t code) { return static_cast<uint16_t>(0x13 + code); }

HostFailure map_host_error(int err, HostOperation op, DeviceClass cls) {
  HostFailure out;
  // A delete that failed for want of memory or descriptors must not read as
  // a missing or refused file: the caller would take it as an answer about
  // the file. It is a failure of the device, like an I/O error.
  if (op == HostOperation::Delete && says_nothing_about_the_file(err)) {
    out.critical = critical_error(cls, op, critical_code::kGeneralFailure);
    return out;
  }
  for (const ErrnoRule& rule : kRules) {
    if (rule.err != err) continue;
    switch (rule.critical) {
      case Critical::None:
        out.failure.code = rule.code;
        out.failure.extended = rule.extended ? rule.extended : rule.code;
        return out;
      case Critical::WriteProtect:
        out.critical = critical_error(DeviceClass::Disk, op, critical_code::kWriteProtect);
        return out;
      case Critical::InputOutput: {
        uint8_t code = op == HostOperation::Read    ? critical_code::kReadFault
                       : op == HostOperation::Write ? critical_code::kWriteFault
                                                    : critical_code::kGeneralFailure;
        out.critical = critical_error(cls, op, code);
        return out;
      }
      case Critical::NotReady:
        out.critical = critical_error(cls, op, critical_code::kNotReady);
        return out;
      case Critical::UnknownMedia:
        out.critical = critical_error(DeviceClass::Disk, op, critical_code::kUnknownMedia);
        return out;
    }
  }
  out.failure.code = concerns_access(op) ? dos_error::kAccessDenied : dos_error::kGeneralFailure;
  out.failure.extended = out.failure.code;
  return out;
}

bool refuses_link(int err) {
  return err == ELOOP || err == EXDEV || err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM ||
         err == EAGAIN || err == ENAMETOOLONG;
}

bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

bool says_nothing_about_the_file(int err) { return err == ENOMEM || err == EMFILE || err == ENFILE || err == EIO; }

Problem walk_problem(int err, bool opening, bool link, HostFunction call, std::string_view name) {
  if (!opening) return err == ENOENT ? Problem::dos(dos_error::kPathNotFound) : Problem::host(err, call, name);
  if (err == ENOENT || err == ENOTDIR) return Problem::dos(dos_error::kPathNotFound);
  if (err == ELOOP || err == EXDEV || (link && refuses_link(err))) return Problem::dos(dos_error::kAccessDenied);
  return Problem::host(err, call, name);
}

AttributeReadFailure attribute_read_failure(int err) {
  // The attribute is "none" only when the host says so; a refused read is
  // an entry that refuses access; anything else is a host failure.
  if (err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP) return AttributeReadFailure::None;
  return err == EACCES || err == EPERM ? AttributeReadFailure::Refused : AttributeReadFailure::Failed;
}

// EFBIG can be returned because HostConsole ignores SIGXFSZ, whose default action would end the
// process.
bool ends_write_short(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// ENXIO has to be tested before the table, which would make it a not-ready critical error.
bool look_instead_of_open(int err) {
  return err == EACCES || err == EPERM || err == ELOOP || err == EMFILE || err == ENFILE || err == ENXIO;
}

Problem sharing_problem(int rc) {
  if (rc == EAGAIN) return Problem::dos(dos_error::kAccessDenied, dos_error::kSharingViolation);
  // An rc of 0 yields a Problem whose ok() is true, so success needs no branch of its own.
  return Problem::host(rc);
}

}  // namespace kormix::platform
