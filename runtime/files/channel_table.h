// The records of open channels and the table that holds them, with what the
// error road needs of them: the marks of a close in progress, and the drop
// of a channel that failed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_services.h"
#include "runtime/files/file_names.h"

namespace kormix::runtime {

enum class OpenMode : uint8_t { Input = 1, Output = 2, Random = 4 };

namespace ChannelStatus {
inline constexpr uint8_t ConsoleInput = 0x01;
inline constexpr uint8_t ConsoleOutput = 0x02;
inline constexpr uint8_t DataRemains = 0x04;
// A port channel whose DOS device is open (the ports open it at their first
// transfer).
inline constexpr uint8_t PortOpen = 0x08;
inline constexpr uint8_t TruncatePending = 0x40;
inline constexpr uint8_t CharDevice = 0x80;
}  // namespace ChannelStatus

// What a channel is and where it stands. A record taken again for another
// open starts from a fresh one of these.
struct ChannelState {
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
  uint16_t number = 0;    // the channel number this record is filed under
  // What the file is (device 0 files only), so that no other form of its
  // path can delete or reopen it for output while it is open.
  std::optional<platform::FileIdentity> identity;
  // Output to a disk file: what the channel's writes have put on the disk
  // since its cut at the start, and where the last whole line (CR LF) among
  // those bytes ends. A flush that fails or comes up short leaves
  // cut_pending set: the record is cut back to its last whole line before
  // the error is reported, so that it never ends in the front of a name.
  uint32_t written = 0;
  uint32_t line_end = 0;
  bool written_ends_in_cr = false;
  bool cut_pending = false;
};

// The state, and the storage that a reused record keeps for its next open
// so that the open allocates nothing. Any other field belongs in
// ChannelState, where the reuse resets it.
struct FileChannel : ChannelState {
  std::vector<uint8_t> buffer;
  std::string file_name;  // the CanonicalName as opened (device 0 only)
};

namespace detail {
// True when T holds a field beyond its state and the two storage members.
template <class T>
concept HasFieldBeyondStorage = requires { T{ChannelState{}, {}, {}, {}}; };
}  // namespace detail
static_assert(!detail::HasFieldBeyondStorage<FileChannel>, "a new field of FileChannel goes in ChannelState");

// End signal of read_byte.
inline constexpr int kEndOfData = -1;

// The open channels by number. No fixed capacity.
class ChannelTable {
 public:
  FileChannel* find(uint16_t number);
  void add(std::unique_ptr<FileChannel> channel);
  std::unique_ptr<FileChannel> remove(uint16_t number);
  // remove, keeping the record for the next allocate_channel: a sweep opens
  // and closes one channel per listed name.
  void discard(uint16_t number);
  // The record discard kept, if any.
  std::unique_ptr<FileChannel> take_spare() { return std::move(spare_); }
  bool empty() const { return channels_.empty(); }
  template <class F>
  void for_each(F&& visit) {
    for (auto& channel : channels_) visit(*channel);
  }
  FileChannel* any();

 private:
  // In ascending order of number. A program holds a few channels open at a
  // time and opens and closes one per listed name: a short vector costs no
  // allocation per open, where a tree node would.
  std::vector<std::unique_ptr<FileChannel>> channels_;
  std::unique_ptr<FileChannel> spare_;
};
ChannelTable& channel_table();

// The channel open under number; nullptr when none is, and for a number
// outside 1 to 255.
FileChannel* open_channel_numbered(int16_t number);

// A DOS handle that is a character device (a device 0 channel on CON, NUL).
inline bool is_char_device(const FileChannel& channel) { return (channel.status & ChannelStatus::CharDevice) != 0; }

// The print column after byte: back to 0 at a CR, one on for a printable byte.
inline uint8_t column_after(uint8_t column, uint8_t byte) {
  if (byte == 0x0D) return 0;
  return byte >= 0x20 ? static_cast<uint8_t>(column + 1) : column;
}
inline void update_column(FileChannel& channel, uint8_t byte) { channel.column = column_after(channel.column, byte); }

// The record for an open that succeeded: request's fields, a buffer of its
// buffer_size and file_name; null when memory is exhausted (the caller
// raises 7 once it has let go of what it holds).
std::unique_ptr<FileChannel> allocate_channel(const FileChannel& request, std::string_view file_name);

// Raises 55 when a device 0 channel has this file open: the same text, or
// another form of its path (another separator or case, a trailing period, a
// link, a hard link) that reaches the same file.
void check_not_open(const std::string& full_name);

// The channel services a device above this layer opens and closes its
// channels with. add_channel files a record for request (its fields, a
// buffer of its buffer_size, no file name); raises 7 when memory is
// exhausted. remove_channel takes channel's record out of the table and
// hands it over: nothing is closed.
void add_channel(const FileChannel& request);
std::unique_ptr<FileChannel> remove_channel(const FileChannel& channel);

// Marks channel as the one whose close is in progress, for as long as it lives.
class ClosingChannel {
 public:
  explicit ClosingChannel(const FileChannel& channel);
  ~ClosingChannel();
  ClosingChannel(const ClosingChannel&) = delete;
  ClosingChannel& operator=(const ClosingChannel&) = delete;
};
// Whether channel is the one whose close is in progress.
bool is_closing(const FileChannel& channel);

// Marks a fresh handle that no record holds yet: a critical error while the
// mark lives closes it.
class ClosingHandle {
 public:
  explicit ClosingHandle(platform::Handle handle);
  ~ClosingHandle();
  // The owner closes the handle itself now; a critical error in that close
  // must not close it a second time.
  void release();
  ClosingHandle(const ClosingHandle&) = delete;
  ClosingHandle& operator=(const ClosingHandle&) = delete;
};

// The length of the whole lines among the first count bytes of data: up to
// the end of their last CR LF (its CR may be the byte before data, when
// after_cr), or 0 when they hold none.
std::size_t whole_lines_length(const uint8_t* data, std::size_t count, bool after_cr);

// When a flush of the channel failed or came up short: the waiting bytes
// keep only their whole lines (the line they end in was being written, and
// its rest never comes), and the file is cut back to the end of its last
// whole line (seek there, write 0 bytes). A failure of the cut, a device
// failure too, is passed over: the error that made it needed is the one
// to report.
void cut_to_last_line(FileChannel& channel);

// Closes the channel's handle (its answer no longer matters) and removes the
// record from the table, after cut_to_last_line; channel is gone afterwards.
void abandon_channel(FileChannel& channel);

// For the critical-error handler: a channel whose write failed is cut back
// to its last whole line, and the channel or fresh handle being closed at
// that moment is closed and removed.
void close_marked_after_critical_error();

// Drops every record without closing anything, and every mark: the start and
// end of a run's scope, when the layer below may already be gone.
void reset_file_services();

}  // namespace kormix::runtime
