// Numbered file channels: open, close, length.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_services.h"
#include "runtime/files/file_names.h"
#include "runtime/support/strings.h"

namespace kormix::runtime {

enum class OpenMode : uint8_t { Input = 1, Output = 2, Random = 4 };

namespace ChannelStatus {
inline constexpr uint8_t ConsoleInput = 0x01;
inline constexpr uint8_t ConsoleOutput = 0x02;
inline constexpr uint8_t DataRemains = 0x04;
inline constexpr uint8_t TruncatePending = 0x40;
inline constexpr uint8_t CharDevice = 0x80;
}  // namespace ChannelStatus

// The device codes of the devices the layer serves itself.
enum class BuiltInDevice : int8_t {
  Kybd = -1, Scrn = -2, Cons = -3, Com1 = -4, Com2 = -5, Lpt1 = -6, Lpt2 = -7, Lpt3 = -8, Pipe = -9,
};

struct FileChannel {
  OpenMode mode{};
  platform::Handle handle = 0;
  int8_t device = 0;
  uint8_t width = 0;
  uint8_t status = 0;
  uint16_t buffer_size = 0;
  uint32_t transfer_count = 0;
  uint32_t buffer_count = 0;
  uint16_t buffer_position = 0;
  uint8_t column = 0;
  std::vector<uint8_t> buffer;
  std::string file_name;  // the CanonicalName as opened (device 0 only)
  uint16_t number = 0;    // the channel number this record is filed under
  // What the file is (device 0 files only), so that no other form of its
  // path can delete or reopen it for output while it is open.
  std::optional<platform::FileIdentity> identity;
};

// End signal of read_byte.
inline constexpr int kEndOfData = -1;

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
const DeviceOperations& device_operations(int8_t device);

// The open channels by number. No fixed capacity.
class ChannelTable {
 public:
  FileChannel* find(uint16_t number);
  void add(std::unique_ptr<FileChannel> channel);
  std::unique_ptr<FileChannel> remove(uint16_t number);
  bool empty() const { return channels_.empty(); }
  template <class F>
  void for_each(F&& visit) {
    for (auto& [number, channel] : channels_) visit(*channel);
  }
  FileChannel* any();

 private:
  std::map<uint16_t, std::unique_ptr<FileChannel>> channels_;
};
ChannelTable& channel_table();

// Opens name on channel in mode; record_length -1 = none given. A name
// "XXXX:..." with a built-in device name opens that device. Random creates a
// missing file and falls back to write, then read access. Raises 5, 7, 52,
// 53, 54, 55, 57, 64, 67, 68, 70, 75, 76. Releases a temporary name.
void open_channel(const StringDescriptor& name, int16_t channel, int16_t record_length, OpenMode mode,
                  CallSite site = CallSite::current());
// Closes each listed open channel (writing out waiting output); numbers that
// are not open are passed over; count 0 closes all. A channel whose flush or
// close fails is removed before its error is raised.
void close_channels(std::span<const int16_t> channels, CallSite site = CallSite::current());
void close_all_channels();
// The length of what is open on channel (waiting output flushed first).
// Raises 52 when it is not open, 63 when a seek fails, 5 for SCRN and LPTn.
int32_t channel_length(int16_t channel, CallSite site = CallSite::current());
// Raises 55 when a device 0 channel has this file open: the same text, or
// another form of its path (another separator or case, a trailing period, a
// link, a hard link) that reaches the same file.
void check_not_open(const CanonicalName& name);
void check_not_open(std::string_view full_name);

// For the error road: the channel or fresh handle being closed at the moment
// of a critical error is closed and removed; the current channel is dropped.
void close_marked_after_critical_error();
void deselect_channel();

// Called by RunTimeScope.
void reset_file_services();

}  // namespace kormix::runtime
