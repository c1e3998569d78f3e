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

// Maps one errno value for an operation on a device of a class.
HostFailure map_host_error(int err, HostOperation operation, DeviceClass device_class);

// The extended error DOS records after a critical error that was failed
// (13h + the critical code).
uint16_t extended_error_of_critical(uint8_t code);

}  // namespace kormix::platform
