// Device dispatch: the operations of each device code, and the devices that
// register with this layer to be opened by name ("KYBD:", "COM1:").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/files/channel_table.h"
#include "runtime/files/file_names.h"

namespace kormix::runtime {

// One table of operations per device code; every channel service calls the
// slot of its channel's device.
struct DeviceOperations {
  int16_t (*end_of_file)(FileChannel&);
  int32_t (*position)(FileChannel&);
  int32_t (*length)(FileChannel&);
  void (*close)(FileChannel&);
  void (*set_width)(FileChannel&, uint8_t);
  void (*record_transfer)(FileChannel&);
  void (*open)(FileChannel&, const CanonicalName&);
  void (*unread_byte)(FileChannel&);
  int (*read_byte)(FileChannel&);
  void (*write_byte)(FileChannel&, uint8_t);
  uint8_t (*column)(FileChannel&);
  uint8_t (*width)(FileChannel&);
  void (*extra1)(FileChannel&);
  void (*extra2)(FileChannel&);
  void (*extra3)(FileChannel&);
};

// The table of operations of device 0, the DOS handles.
const DeviceOperations& disk_file_operations();

// A device served above this layer. name: the four letters (upper case)
// that open it as "XXXX:"; code: below 0, the channel's device; a line read
// from it ends at its CR when line_ends_at_cr (a keyboard, where looking for
// an LF would wait for another key).
struct DeviceEntry {
  std::string_view name;
  int8_t code;
  const DeviceOperations* operations;
  bool line_ends_at_cr = false;
};

// Files entry in the layer's device table, in place of an entry with the
// same code; it stays there until forget_devices empties the table (a run's
// scope does on the way in and out).
void register_device(const DeviceEntry& entry);
void forget_devices();

// The code of the registered device a name stands for: its first four
// characters (any case) are the device's name and its fifth is ':'.
std::optional<int8_t> device_named(std::span<const uint8_t> name);

// The operations of a device code: 0 the DOS handles, below 0 a registered device.
const DeviceOperations& device_operations(int8_t device);

// Whether a line read from the device ends at its CR.
bool line_ends_at_cr(int8_t device);

}  // namespace kormix::runtime
