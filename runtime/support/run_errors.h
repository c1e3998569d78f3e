// Run-time errors: the one road every failure takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/dos_services.h"
#include "runtime/support/strings.h"

namespace kormix::runtime {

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

// What raise_error throws; caught once, by the error road of start_program.
struct RunTimeErrorRaised {
  uint16_t code;
};

// Thrown when a pending SIGTERM or SIGHUP ends the run at the next list line.
struct TerminationRequested {
  int signal;
};

struct ErrorLocation {
  uint16_t segment = 0;
  uint16_t offset = 0;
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

// The location a call site stands for: the same site always gives the same
// value, different sites of one file different offsets.
ErrorLocation location_of(const CallSite& site);

// Stores code, abandons the operation in progress and throws. Never returns.
[[noreturn]] void raise_error(uint16_t code);
// 70 on a sharing or lock violation (DOS 3 or later), else 75. Never returns.
[[noreturn]] void access_denial_error();

// The catalogue block: "<<FMSG>>", entries (id low byte first, text, 00h), FFFFh.
std::span<const uint8_t> message_catalogue();
std::optional<std::string_view> message_text(uint16_t id);
// Prints the text of id (a bare number as 1000h + number; "Unprintable
// error" when the catalogue has none) through direct console output.
void print_message(uint16_t id);
// Prints the report for error_number; the caller then runs terminate_run.
void report_error();
// CR LF, "Hit any key to return to system", pause, key, CR LF; only after an
// error and only when neither standard handle is redirected.
void exit_prompt();
// Installed for interrupt 24h. Returns 0 (ignore) only while busy with its
// own disk reset; otherwise raises.
uint8_t critical_error_handler(const platform::CriticalError& error);

}  // namespace kormix::runtime
