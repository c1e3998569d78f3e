#include "runtime/files/device_dispatch.h"

#include <array>

#include "dosrules/dos_names.h"
#include "runtime/support/run_errors.h"

namespace kormix::runtime {

namespace {

// A code no device holds answers as a device that is not there.
[[noreturn]] void absent(const FileChannel&) { raise_error(error::kDeviceUnavailable); }
int16_t absent_end_of_file(FileChannel& c) { absent(c); }
int32_t absent_number(FileChannel& c) { absent(c); }
void absent_width(FileChannel& c, uint8_t) { absent(c); }
void absent_plain(FileChannel& c) { absent(c); }
void absent_open(FileChannel& c, const CanonicalName&) { absent(c); }
int absent_read(FileChannel& c) { absent(c); }
void absent_write(FileChannel& c, uint8_t) { absent(c); }
uint8_t absent_byte(FileChannel& c) { absent(c); }

constexpr DeviceOperations kAbsent{
    absent_end_of_file, absent_number, absent_number, absent_plain, absent_width, absent_plain, absent_open, absent_plain,
    absent_read,        absent_write,  absent_byte,   absent_byte,  absent_plain, absent_plain, absent_plain,
};

// Codes -1 to -128, by -code; a channel service finds its device's table
// with one look-up. Constant-initialised, like the channel table.
struct DeviceTable {
  std::array<const DeviceOperations*, 129> operations{};
  std::array<bool, 129> line_ends_at_cr{};
  // The entries open_channel compares a name with, in the order filed.
  std::array<DeviceEntry, 128> named{};
  std::size_t count = 0;
};
constinit DeviceTable g_devices;

std::size_t slot(int8_t code) { return static_cast<std::size_t>(-static_cast<int>(code)); }

}  // namespace

void register_device(const DeviceEntry& entry) {
  if (entry.code >= 0) return;
  std::size_t at = slot(entry.code);
  std::size_t place = 0;
  while (place < g_devices.count && g_devices.named[place].code != entry.code) ++place;
  if (place == g_devices.count) ++g_devices.count;
  g_devices.named[place] = entry;
  g_devices.operations[at] = entry.operations;
  g_devices.line_ends_at_cr[at] = entry.line_ends_at_cr;
}

void forget_devices() { g_devices = DeviceTable{}; }

std::optional<int8_t> device_named(std::span<const uint8_t> name) {
  if (name.size() < 5 || name[4] != ':') return std::nullopt;
  std::array<char, 4> head{};
  for (std::size_t i = 0; i < 4; ++i) head[i] = dosrules::upper_case(static_cast<char>(name[i]));
  std::string_view wanted(head.data(), head.size());
  for (std::size_t i = 0; i < g_devices.count; ++i) {
    if (g_devices.named[i].name == wanted) return g_devices.named[i].code;
  }
  return std::nullopt;
}

const DeviceOperations& device_operations(int8_t device) {
  if (device == 0) return disk_file_operations();
  const DeviceOperations* operations = device < 0 ? g_devices.operations[slot(device)] : nullptr;
  return operations != nullptr ? *operations : kAbsent;
}

bool line_ends_at_cr(int8_t device) { return device < 0 && g_devices.line_ends_at_cr[slot(device)]; }

}  // namespace kormix::runtime
