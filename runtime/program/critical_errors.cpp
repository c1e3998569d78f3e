/*
 * Turns a DOS critical error into a run-time error. The handler first lets the file layer close
 * what the failure marked, then picks one error code from the DOS code and the kind of device, and
 * leaves by the throw in raise_error rather than by returning to DOS.
 */
#include "runtime/program/critical_errors.h"

#include "runtime/files/channel_table.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

namespace {

class CriticalBusy {
 public:
  CriticalBusy() { error_state().critical_busy = true; }
  ~CriticalBusy() { error_state().critical_busy = false; }
  CriticalBusy(const CriticalBusy&) = delete;
  CriticalBusy& operator=(const CriticalBusy&) = delete;
};

}  // namespace

uint8_t critical_error_handler(const platform::CriticalError& failure) {
  // A failure met during the disk reset below re-enters here with critical_busy set and is
  // answered 0, so the handler does not recurse.
  if (!in_run() || error_state().critical_busy) return 0;
  bool char_device = failure.not_disk_transfer && (failure.device_attribute & 0x8000) != 0;
  if (failure.code == platform::critical_code::kWriteProtect) {
    CriticalBusy busy;
    dos().disk_reset();
  }
  bool shared = access_denial_code() == error::kPermissionDenied;
  close_marked_after_critical_error();
  // Stays for whatever no branch takes, such as unknown media on a character device.
  uint16_t code = error::kDeviceIoError;
  if (shared || failure.code == platform::critical_code::kWriteProtect) {
    code = error::kPermissionDenied;
  } else if (failure.code == platform::critical_code::kUnknownUnit) {
    code = error::kDeviceUnavailable;
  } else if (failure.code == platform::critical_code::kOutOfPaper) {
    code = error::kOutOfPaper;
  } else if (failure.code == platform::critical_code::kWriteFault) {
    code = error::kDeviceFault;
  } else if (!char_device && failure.code == platform::critical_code::kNotReady) {
    code = error::kDiskNotReady;
  } else if (!char_device && failure.code == platform::critical_code::kUnknownMedia) {
    code = error::kDiskMediaError;
  } else if (char_device && failure.code == platform::critical_code::kNotReady) {
    code = error::kDeviceTimeout;
  }
  raise_error(code);
}

}  // namespace kormix::runtime
