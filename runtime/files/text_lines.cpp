#include "runtime/files/text_lines.h"

#include <array>
#include <cstring>
#include <optional>

#include "runtime/files/disk_files.h"
#include "runtime/files/line_rule.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

namespace {

constexpr uint8_t kCr = LineRule::kCr;
constexpr uint8_t kLf = LineRule::kLf;
constexpr uint8_t kEndOfText = LineRule::kEndOfText;
constexpr uint16_t kStagingSize = 255;

// Whether text I/O in this direction is allowed on the channel: a disk file
// or DOS device only in its own mode; a built-in device opened in Random
// mode (a serial port) both ways, its slots deciding what it can do.
bool accepts(const FileChannel& channel, Direction direction) {
  OpenMode wanted = direction == Direction::Input ? OpenMode::Input : OpenMode::Output;
  if (channel.mode == wanted) return true;
  return channel.device != 0 && channel.mode == OpenMode::Random;
}

// The line being read: up to 255 bytes in the staging area, the rest in the
// temporary gathered so far.
class LineGatherer {
 public:
  void append(uint8_t byte) {
    staging_[count_++] = byte;
    if (count_ == kStagingSize) move_out();
  }
  // append of each of count bytes, a staging area's room at a time.
  void append(const uint8_t* data, std::size_t count) {
    while (count > 0) {
      std::size_t room = kStagingSize - count_;
      std::size_t chunk = count < room ? count : room;
      std::memcpy(staging_.data() + count_, data, chunk);
      count_ = static_cast<uint16_t>(count_ + chunk);
      data += chunk;
      count -= chunk;
      if (count_ == kStagingSize) move_out();
    }
  }

  // The whole line as one temporary (the shared empty string when empty).
  StringDescriptor& finish() {
    if (gathered_ == nullptr) return make_temporary(std::span<const uint8_t>(staging_.data(), count_));
    if (count_ != 0) join();
    return *gathered_;
  }

 private:
  void move_out() {
    if (gathered_ == nullptr) {
      gathered_ = &make_temporary(std::span<const uint8_t>(staging_.data(), count_));
    } else {
      join();
    }
    count_ = 0;
  }

  // A new temporary of the combined length; the old one is released after
  // the copy. Both exist at the same moment.
  void join() {
    uint32_t total = static_cast<uint32_t>(gathered_->length) + count_;
    if (total > kMaxStringLength) raise_error(error::kIllegalFunctionCall);
    StringDescriptor& joined = make_temporary(static_cast<uint16_t>(total));
    // The allocation may have compacted the space: take the old text's place now.
    std::memcpy(joined.text, gathered_->text, gathered_->length);
    std::memcpy(joined.text + gathered_->length, staging_.data(), count_);
    release_temporary(*gathered_);
    gathered_ = &joined;
    count_ = 0;
  }

  // The layer's scratch room for a line; its contents never outlive a call.
  static inline std::array<uint8_t, kStagingSize + 1> staging_{};
  uint16_t count_ = 0;
  StringDescriptor* gathered_ = nullptr;
};

// The line rules, over the channel's read and unread operations. A line from
// a device registered as ending lines at CR (a keyboard) ends there.
// take_plain may take the plain bytes (none of CR, LF, NUL) that follow a
// plain byte at once, as reading them one by one would.
template <class Read, class Unread, class TakePlain>
StringDescriptor& gather_line(FileChannel& channel, Read read, Unread unread, TakePlain take_plain) {
  const bool look_past_cr = !line_ends_at_cr(channel.device);
  LineGatherer line;
  LineRule rule;
  int c = read(channel);
  if (c == kEndOfData) raise_error(error::kInputPastEndOfFile);
  for (;;) {
    const uint8_t byte = static_cast<uint8_t>(c);
    const LineByte taken = rule.take(byte);
    if (taken == LineByte::End) {
      if (!look_past_cr) break;
      c = read(channel);
      if (c != kEndOfData && !LineRule::ending_continues(static_cast<uint8_t>(c))) unread(channel);
      break;
    }
    if (taken == LineByte::Text) {
      line.append(byte);
      // Plain bytes would leave the rule where it is now: not after an LF.
      if (!rule.after_lf()) take_plain(channel, line);
    }
    c = read(channel);
    if (c == kEndOfData) break;
  }
  return line.finish();
}

// The length of the line at a disk file's read position when it is the
// common one: a run of plain bytes (none of CR, LF, NUL, 1Ah), then CR LF,
// all in the buffer, and short enough to fit the staging area. gather_line
// would take exactly these bytes, stage them all and make them one
// temporary. Nothing for any other line.
std::optional<uint16_t> buffered_line_length(const FileChannel& c) {
  if ((c.status & ChannelStatus::DataRemains) == 0 || is_char_device(c)) return std::nullopt;
  const uint8_t* const from = c.buffer.data() + c.buffer_position;
  const uint8_t* const end = c.buffer.data() + c.buffer_count;
  const uint8_t* const to = end_of_plain_run(from, end);
  if (end - to < 2 || to[0] != kCr || to[1] != kLf || to - from >= kStagingSize) return std::nullopt;
  return static_cast<uint16_t>(to - from);
}

// write_byte over a run of bytes on a buffered disk channel: the same
// flushes (a full buffer is written when the next byte arrives) and columns.
void put_bytes(FileChannel& channel, const uint8_t* data, std::size_t count) {
  while (count > 0) {
    if (channel.buffer_position == channel.buffer_size) flush_buffer(channel);
    std::size_t room = static_cast<std::size_t>(channel.buffer_size - channel.buffer_position);
    std::size_t chunk = count < room ? count : room;
    std::memcpy(channel.buffer.data() + channel.buffer_position, data, chunk);
    channel.buffer_position = static_cast<uint16_t>(channel.buffer_position + chunk);
    // The column in a local: the bytes read could be the column's own, and
    // the loop would store and reload it for each of them.
    uint8_t column = channel.column;
    for (std::size_t i = 0; i < chunk; ++i) column = column_after(column, data[i]);
    channel.column = column;
    data += chunk;
    count -= chunk;
  }
}

}  // namespace

FileChannel& select_channel(int16_t number, Direction direction) {
  FileChannel* channel = open_channel_numbered(number);
  if (channel == nullptr) raise_error(error::kBadFileNameOrNumber);
  if (!accepts(*channel, direction)) raise_error(error::kBadFileMode);
  return *channel;
}

int read_byte(FileChannel& channel) { return device_operations(channel.device).read_byte(channel); }

void unread_byte(FileChannel& channel) { device_operations(channel.device).unread_byte(channel); }

void write_byte(FileChannel& channel, uint8_t byte) { device_operations(channel.device).write_byte(channel, byte); }

int16_t at_end_of_file(int16_t number, CallSite site) {
  ServiceEntry entry(site);
  // The next list line is where a SIGTERM or SIGHUP ends the run.
  if (int signal = dos().pending_termination(); signal != 0) throw TerminationRequested{signal};
  FileChannel* channel = open_channel_numbered(number);
  if (channel == nullptr) raise_error(error::kBadFileNameOrNumber);
  if (!accepts(*channel, Direction::Input)) raise_error(error::kBadFileMode);
  if (channel->device == 0) return file_end_of_file(*channel);
  return device_operations(channel->device).end_of_file(*channel);
}

void read_line(int16_t number, const StringDescriptor&, uint16_t, StringDescriptor& destination, CallSite site) {
  ServiceEntry entry(site);
  FileChannel& channel = select_channel(number, Direction::Input);
  StringDescriptor* line;
  if (std::optional<uint16_t> length = channel.device == 0 ? buffered_line_length(channel) : std::nullopt) {
    // The line and its CR LF are taken before the temporary is made, as
    // gather_line takes them.
    const uint8_t* text = channel.buffer.data() + channel.buffer_position;
    channel.buffer_position = static_cast<uint16_t>(channel.buffer_position + *length + 2);
    line = &make_temporary(std::span<const uint8_t>(text, *length));
  } else if (channel.device == 0) {
    // The common case inline: a byte in the buffer that is not the end.
    auto read = [](FileChannel& c) -> int {
      if ((c.status & ChannelStatus::DataRemains) != 0 && c.buffer_position < c.buffer_count) {
        uint8_t byte = c.buffer[c.buffer_position];
        if (byte != kEndOfText || is_char_device(c)) {
          ++c.buffer_position;
          return byte;
        }
      }
      return file_read_byte(c);
    };
    // The run of plain bytes in the buffer, up to the first byte that the
    // line rules or the end of the text look at.
    auto take_plain = [](FileChannel& c, LineGatherer& gathered) {
      if ((c.status & ChannelStatus::DataRemains) == 0 || is_char_device(c)) return;
      const uint8_t* from = c.buffer.data() + c.buffer_position;
      const uint8_t* const end = c.buffer.data() + c.buffer_count;
      const uint8_t* const to = end_of_plain_run(from, end);
      gathered.append(from, static_cast<std::size_t>(to - from));
      c.buffer_position = static_cast<uint16_t>(c.buffer_position + (to - from));
    };
    line = &gather_line(channel, read, [](FileChannel& c) { file_unread_byte(c); }, take_plain);
  } else {
    const DeviceOperations& ops = device_operations(channel.device);
    line = &gather_line(channel, ops.read_byte, ops.unread_byte, [](FileChannel&, LineGatherer&) {});
  }
  assign_string(*line, destination);
}

void write_line(int16_t number, StringDescriptor& text, CallSite site) {
  ServiceEntry entry(site);
  FileChannel& channel = select_channel(number, Direction::Output);
  std::span<const uint8_t> data = bytes(text);
  if (channel.device == 0 && !is_char_device(channel)) {
    static constexpr uint8_t kLineEnd[] = {kCr, kLf};
    put_bytes(channel, data.data(), data.size());
    put_bytes(channel, kLineEnd, sizeof kLineEnd);
  } else {
    auto write = channel.device == 0 ? file_write_byte : device_operations(channel.device).write_byte;
    for (uint8_t byte : data) write(channel, byte);
    write(channel, kCr);
    write(channel, kLf);
  }
  release_temporary(text);
  if (is_char_device(channel)) flush_buffer(channel);
}

}  // namespace kormix::runtime
