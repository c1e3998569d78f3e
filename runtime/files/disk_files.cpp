#include "runtime/files/disk_files.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

using platform::dos_error::kAccessDenied;
using platform::dos_error::kFileNotFound;
using platform::dos_error::kPathNotFound;

namespace {

constexpr uint8_t kEndOfText = 0x1A;
constexpr uint8_t kCr = 0x0D;

uint8_t access_code(OpenMode mode) {
  switch (mode) {
    case OpenMode::Input: return 0;
    case OpenMode::Output: return 1;
    case OpenMode::Random: return 2;
  }
  return 0;
}

// The error of an open that failed for another reason than 2, 3 or 5.
uint16_t other_open_error(OpenMode mode) {
  switch (mode) {
    case OpenMode::Input: return error::kFileNotFound;
    case OpenMode::Output: return error::kTooManyFiles;
    case OpenMode::Random: return error::kPathFileAccessError;
  }
  return error::kFileNotFound;
}

// 3Ch, then 3Eh on the new handle, so that the file exists empty for the
// second open.
void create_file(const std::string& path, OpenMode mode) {
  platform::DosResult<platform::Handle> created = dos().create(path, 0);
  if (!created.ok()) {
    if (created.error == kAccessDenied) {
      std::optional<uint16_t> extended = extended_error_of_last_failure();
      if (!extended || *extended == platform::dos_error::kCannotMake) raise_error(error::kTooManyFiles);
      // Another process holding the file that appeared meanwhile is a sharing
      // refusal like any other open's, not a plain access error.
      raise_error(access_denial_code(extended));
    }
    if (created.error == kFileNotFound) raise_error(error::kFileNotFound);
    raise_error(mode == OpenMode::Output ? error::kTooManyFiles : error::kPathFileAccessError);
  }
  ClosingHandle closing(created.value);
  if (!dos().close(created.value).ok()) access_denial_error();
}

// 3Dh with the mode's access, the create of a missing file and the weaker
// accesses of a Random open, until a handle is open or an error is raised.
platform::Handle open_file(const std::string& path, OpenMode mode) {
  uint8_t access = access_code(mode);
  bool created = false;
  bool just_created = false;
  for (;;) {
    platform::DosResult<platform::Handle> opened = dos().open(path, access);
    if (opened.ok()) return opened.value;
    uint16_t code = opened.error;
    bool after_create = just_created;
    just_created = false;
    if (code == kAccessDenied) {
      if (mode == OpenMode::Random && access > 0) {
        --access;
        continue;
      }
      access_denial_error();
    }
    if (after_create) {
      // The second open of a file just made: no second create, no 76.
      raise_error(code == kFileNotFound ? error::kFileNotFound : other_open_error(mode));
    }
    if (code == kPathNotFound) raise_error(error::kPathNotFound);
    if (code == kFileNotFound) {
      if (mode == OpenMode::Input || created) raise_error(error::kFileNotFound);
      create_file(path, mode);
      created = true;
      just_created = true;
      continue;
    }
    raise_error(other_open_error(mode));
  }
}

// Closes a handle that no record holds yet before an error is raised.
[[noreturn]] void drop_new_handle(ClosingHandle& pending, platform::Handle handle, uint16_t code) {
  pending.release();
  dos().close(handle);
  raise_error(code);
}

// The path of the name being opened, kept from one open to the next so that
// an open builds no string of its own.
std::string g_path;

void file_open(FileChannel& request, const CanonicalName& name) {
  if (request.buffer_size == 0) request.buffer_size = request.mode == OpenMode::Random ? 128 : 512;
  set_text(g_path, name.view());
  const std::string& path = g_path;
  if (request.mode == OpenMode::Output) check_not_open(path);
  platform::Handle handle = open_file(path, request.mode);
  // Until the record joins the table, a critical error in the calls below
  // must close the new handle: it is marked as the handle in closing.
  ClosingHandle pending(handle);

  request.handle = handle;
  request.device = 0;
  request.width = 255;
  request.status = ChannelStatus::DataRemains;
  std::unique_ptr<FileChannel> channel = allocate_channel(request, path);
  if (!channel) drop_new_handle(pending, handle, error::kOutOfMemory);

  platform::DosResult<uint16_t> info = dos().device_information(handle);
  // Without the answer the channel could treat a device as a file or lose
  // the identity that keeps the file from being deleted while open.
  if (!info.ok()) drop_new_handle(pending, handle, error::kDeviceIoError);
  if ((info.value & platform::device_info::kCharDevice) != 0) {
    channel->status |= static_cast<uint8_t>(ChannelStatus::CharDevice |
                                            (info.value & (ChannelStatus::ConsoleInput | ChannelStatus::ConsoleOutput)));
    uint16_t raw = static_cast<uint16_t>((info.value | platform::device_info::kRawMode) & 0x00FF);
    if (!dos().set_device_information(handle, raw).ok()) drop_new_handle(pending, handle, error::kDeviceIoError);
    if (channel->mode != OpenMode::Random) {
      channel->buffer_size = 1;
      channel->buffer.resize(1);
    }
  } else {
    platform::DosResult<platform::FileIdentity> identity = dos().handle_identity(handle);
    if (!identity.ok()) drop_new_handle(pending, handle, error::kPathFileAccessError);
    channel->identity = identity.value;
  }
  if (channel->mode == OpenMode::Output && !is_char_device(*channel)) channel->status |= ChannelStatus::TruncatePending;
  try {
    channel_table().add(std::move(channel));
  } catch (const std::bad_alloc&) {
    drop_new_handle(pending, handle, error::kOutOfMemory);
  }
}

void file_close(FileChannel& channel) {
  ClosingChannel closing(channel);
  if (channel.mode == OpenMode::Output && !is_char_device(channel)) flush_buffer(channel);
  // A write that failed before (the error already reported) left the record
  // to be cut back here.
  cut_to_last_line(channel);
  uint16_t code = 0;
  if (!dos().close(channel.handle).ok()) code = is_char_device(channel) ? error::kDeviceIoError : access_denial_code();
  channel_table().discard(channel.number);
  if (code != 0) raise_error(code);
}

int32_t file_length(FileChannel& channel) {
  if (is_char_device(channel)) {
    return channel.mode == OpenMode::Random ? static_cast<int32_t>(channel.transfer_count) : 1;
  }
  if (channel.mode == OpenMode::Output) flush_buffer(channel);
  platform::DosResult<uint32_t> here = dos().seek(channel.handle, 0, platform::SeekMethod::FromCurrent);
  if (!here.ok()) raise_error(error::kBadRecordNumber);
  platform::DosResult<uint32_t> end = dos().seek(channel.handle, 0, platform::SeekMethod::FromEnd);
  if (!end.ok()) raise_error(error::kBadRecordNumber);
  if (!dos().seek(channel.handle, static_cast<int32_t>(here.value), platform::SeekMethod::FromStart).ok()) {
    raise_error(error::kBadRecordNumber);
  }
  return static_cast<int32_t>(end.value);
}

int32_t file_position(FileChannel& channel) {
  platform::DosResult<uint32_t> here = dos().seek(channel.handle, 0, platform::SeekMethod::FromCurrent);
  if (!here.ok()) raise_error(error::kBadRecordNumber);
  return static_cast<int32_t>(here.value);
}

void file_set_width(FileChannel& channel, uint8_t width) { channel.width = width; }
uint8_t file_column(FileChannel& channel) { return channel.column; }
uint8_t file_width(FileChannel& channel) { return channel.width; }
// Record transfers and the further features are not part of this system.
void file_unsupported(FileChannel&) { raise_error(error::kIllegalFunctionCall); }

// A DOS failure on a read or a write: a channel whose close is in progress is
// closed and removed before the raise; any other stays open.
[[noreturn]] void fail_transfer(FileChannel& channel) {
  uint16_t code = is_char_device(channel) ? error::kDeviceIoError : access_denial_code();
  if (is_closing(channel)) {
    abandon_channel(channel);
  } else {
    cut_to_last_line(channel);
  }
  raise_error(code);
}

// Whether the channel's writes are a record of lines on a disk file, which
// a failed write must not leave ending in a cut line.
bool keeps_whole_lines(const FileChannel& channel) {
  return channel.mode == OpenMode::Output && !is_char_device(channel);
}

// Counts the first count bytes of the buffer, which a write has just put on
// the disk after the channel's earlier bytes, with the end of their last
// whole line.
void count_written(FileChannel& channel, uint16_t count) {
  if (count == 0) return;
  const uint8_t* data = channel.buffer.data();
  if (std::size_t whole = whole_lines_length(data, count, channel.written_ends_in_cr); whole != 0) {
    channel.line_end = channel.written + static_cast<uint32_t>(whole);
  }
  channel.written_ends_in_cr = data[count - 1] == kCr;
  channel.written += count;
}

const DeviceOperations kFileHandler{
    file_end_of_file, file_position,   file_length, file_close, file_set_width,   file_unsupported,
    file_open,        file_unread_byte, file_read_byte, file_write_byte, file_column, file_width,
    file_unsupported, file_unsupported, file_unsupported,
};

}  // namespace

const DeviceOperations& disk_file_operations() { return kFileHandler; }

int file_read_byte(FileChannel& channel) {
  if ((channel.status & ChannelStatus::DataRemains) == 0) return kEndOfData;
  if (channel.buffer_position == channel.buffer_count) {
    platform::DosResult<uint16_t> got = dos().read(channel.handle, channel.buffer.data(), channel.buffer_size);
    if (!got.ok()) fail_transfer(channel);
    if (got.value == 0) {
      channel.status &= static_cast<uint8_t>(~ChannelStatus::DataRemains);
      return kEndOfData;
    }
    channel.buffer_count = got.value;
    channel.buffer_position = 0;
  }
  uint8_t byte = channel.buffer[channel.buffer_position++];
  if (byte == kEndOfText && !is_char_device(channel)) {
    --channel.buffer_position;
    channel.status &= static_cast<uint8_t>(~ChannelStatus::DataRemains);
    return kEndOfData;
  }
  return byte;
}

void file_unread_byte(FileChannel& channel) { --channel.buffer_position; }

void file_write_byte(FileChannel& channel, uint8_t byte) {
  if (byte == kEndOfText && is_char_device(channel)) return;
  if (channel.buffer_position == channel.buffer_size) flush_buffer(channel);
  channel.buffer[channel.buffer_position++] = byte;
  update_column(channel, byte);
}

int16_t file_end_of_file(FileChannel& channel) {
  if ((channel.status & ChannelStatus::DataRemains) == 0) return -1;
  if (file_read_byte(channel) == kEndOfData) return -1;
  file_unread_byte(channel);
  return 0;
}

void flush_buffer(FileChannel& channel) {
  // The built-in devices write every byte as it comes; only DOS handles buffer.
  if (channel.device != 0) return;
  // Until the waiting bytes are on the disk whole, a failure on the way (a
  // critical error too) finds the cut back to the last whole line pending.
  const bool lines = keeps_whole_lines(channel);
  if (lines) channel.cut_pending = true;
  if ((channel.status & ChannelStatus::TruncatePending) != 0) {
    // Given up only once the cut is made: after a failed cut the waiting
    // bytes stay, and a later flush (the closing) must cut first, or they
    // would land on the old contents and leave its tail behind them.
    if (!dos().write(channel.handle, channel.buffer.data(), 0).ok()) fail_transfer(channel);
    channel.status &= static_cast<uint8_t>(~ChannelStatus::TruncatePending);
  }
  uint16_t waiting = channel.buffer_position;
  channel.buffer_position = 0;
  if (waiting == 0) {
    channel.cut_pending = false;
    return;
  }
  platform::DosResult<uint16_t> written = dos().write(channel.handle, channel.buffer.data(), waiting);
  if (!written.ok()) fail_transfer(channel);
  if (lines) count_written(channel, std::min(written.value, waiting));
  if (written.value < waiting) {
    bool console_slack = (channel.status & ChannelStatus::ConsoleOutput) != 0 && written.value + 1 == waiting;
    if (!console_slack) {
      uint16_t code = is_char_device(channel) ? error::kDeviceIoError : error::kDiskFull;
      abandon_channel(channel);  // the whole lines that the short write put on the disk stay
      raise_error(code);
    }
  }
  channel.cut_pending = false;
}

}  // namespace kormix::runtime
