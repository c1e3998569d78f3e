// Run-time errors: the one road every failure takes.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>

#include "platform/dos_services.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

// Where the program's code called a service.
using CallSite = std::source_location;

// Numbers of the run-time errors the services raise.
namespace error {
inline constexpr uint16_t kIllegalFunctionCall = 5;
inline constexpr uint16_t kOutOfMemory = 7;
inline constexpr uint16_t kOutOfStringSpace = 14;
inline constexpr uint16_t kStringFormulaTooComplex = 16;
inline constexpr uint16_t kDeviceTimeout = 24;
inline constexpr uint16_t kDeviceFault = 25;
inline constexpr uint16_t kOutOfPaper = 27;
inline constexpr uint16_t kBadFileNameOrNumber = 52;
inline constexpr uint16_t kFileNotFound = 53;
inline constexpr uint16_t kBadFileMode = 54;
inline constexpr uint16_t kFileAlreadyOpen = 55;
inline constexpr uint16_t kDeviceIoError = 57;
inline constexpr uint16_t kDiskFull = 61;
inline constexpr uint16_t kInputPastEndOfFile = 62;
inline constexpr uint16_t kBadRecordNumber = 63;
inline constexpr uint16_t kBadFileName = 64;
inline constexpr uint16_t kTooManyFiles = 67;
inline constexpr uint16_t kDeviceUnavailable = 68;
inline constexpr uint16_t kPermissionDenied = 70;
inline constexpr uint16_t kDiskNotReady = 71;
inline constexpr uint16_t kDiskMediaError = 72;
inline constexpr uint16_t kPathFileAccessError = 75;
inline constexpr uint16_t kPathNotFound = 76;
inline constexpr uint16_t kRequiresDos210 = 0x9800;  // a StartupFailure
}  // namespace error

// Codes from here on are start-up failures, reported without a location.
inline constexpr uint16_t kFirstStartupFailure = 0x9800;

// What raise_error throws; caught once, by the error road of start_program.
struct RunTimeErrorRaised {
  uint16_t code;
};

// Thrown when a pending SIGTERM or SIGHUP ends the run at the next list line.
struct TerminationRequested {
  int signal;
};

// Marks the program's call into a service. The outermost entry records its
// call site as the ErrorLocation; nested entries change nothing.
class ServiceEntry {
 public:
  explicit ServiceEntry(const CallSite& site);
  ~ServiceEntry();
  ServiceEntry(const ServiceEntry&) = delete;
  ServiceEntry& operator=(const ServiceEntry&) = delete;
};

// Keeps the recorded ErrorLocation while the end of a run closes channels:
// services entered meanwhile count as nested.
class HoldLocation {
 public:
  HoldLocation() { ++error_state().service_depth; }
  ~HoldLocation() { --error_state().service_depth; }
  HoldLocation(const HoldLocation&) = delete;
  HoldLocation& operator=(const HoldLocation&) = delete;
};

// The location a call site stands for: the same site always gives the same
// value, different sites of one file different offsets.
ErrorLocation location_of(const CallSite& site);

// Stores code, abandons the operation in progress and throws. Never returns.
[[noreturn]] void raise_error(uint16_t code);
// What 59h says of the failure just reported; nothing below DOS 3, which
// has no 59h.
std::optional<uint16_t> extended_error_of_last_failure();
// The one rule for access denials: 70 "Permission denied" for a sharing or
// lock violation, else 75 "Path/File access error" (also when DOS cannot
// tell). Taken before a failed channel is abandoned, whose close makes DOS
// calls of its own.
uint16_t access_denial_code(std::optional<uint16_t> extended = extended_error_of_last_failure());
// Raises access_denial_code(). Never returns.
[[noreturn]] void access_denial_error();

// The catalogue block: "<<FMSG>>", entries (id low byte first, text, 00h), FFFFh.
std::span<const uint8_t> message_catalogue();
std::optional<std::string_view> message_text(uint16_t id);
// The text print_message prints for id: a bare number as 1000h + number,
// "Unprintable error" when the catalogue has none. An error number gives
// the message of its report.
std::string_view printed_message(uint16_t id);
// Prints printed_message(id) through direct console output.
void print_message(uint16_t id);
// Prints the report for error_number, after telling the error state's
// report_observer of it; the caller then runs terminate_run.
void report_error();
// CR LF, "Hit any key to return to system", pause, key, CR LF; only after an
// error and only when neither standard handle is redirected.
void exit_prompt();

}  // namespace kormix::runtime
