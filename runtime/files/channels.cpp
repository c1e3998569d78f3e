#include "runtime/files/channels.h"

#include <new>
#include <optional>

#include "runtime/devices/built_in_devices.h"
#include "runtime/files/channel_internals.h"
#include "runtime/files/text_lines.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

using platform::dos_error::kAccessDenied;
using platform::dos_error::kFileNotFound;
using platform::dos_error::kPathNotFound;

namespace {

// The channel whose close is in progress (0 = none), and the fresh handle an
// open is closing: a critical error in the middle of either closes it.
uint16_t g_closing_channel = 0;
std::optional<platform::Handle> g_handle_in_closing;
FileChannel* g_current_channel = nullptr;

class ClosingChannel {
 public:
  explicit ClosingChannel(uint16_t number) { g_closing_channel = number; }
  ~ClosingChannel() { g_closing_channel = 0; }
  ClosingChannel(const ClosingChannel&) = delete;
  ClosingChannel& operator=(const ClosingChannel&) = delete;
};

class ClosingHandle {
 public:
  explicit ClosingHandle(platform::Handle handle) { g_handle_in_closing = handle; }
  ~ClosingHandle() { g_handle_in_closing.reset(); }
  ClosingHandle(const ClosingHandle&) = delete;
  ClosingHandle& operator=(const ClosingHandle&) = delete;
};

bool is_char_device(const FileChannel& channel) { return (channel.status & ChannelStatus::CharDevice) != 0; }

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
      if (dos().version().major < 3) raise_error(error::kTooManyFiles);
      uint16_t extended = dos().extended_error();
      if (extended == platform::dos_error::kCannotMake) raise_error(error::kTooManyFiles);
      // Another process holding the file that appeared meanwhile is a sharing
      // refusal like any other open's, not a plain access error.
      if (extended == platform::dos_error::kSharingViolation || extended == platform::dos_error::kLockViolation) {
        raise_error(error::kPermissionDenied);
      }
      raise_error(error::kPathFileAccessError);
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
[[noreturn]] void drop_new_handle(platform::Handle handle, uint16_t code) {
  g_handle_in_closing.reset();
  dos().close(handle);
  raise_error(code);
}

void file_open(FileChannel& request, const CanonicalName& name) {
  if (request.buffer_size == 0) request.buffer_size = request.mode == OpenMode::Random ? 128 : 512;
  if (request.mode == OpenMode::Output) check_not_open(name);
  std::string path = name.str();
  platform::Handle handle = open_file(path, request.mode);
  // Until the record joins the table, a critical error in the calls below
  // must close the new handle: it is marked as the handle in closing.
  ClosingHandle pending(handle);

  request.handle = handle;
  request.device = 0;
  request.width = 255;
  request.status = ChannelStatus::DataRemains;
  std::unique_ptr<FileChannel> channel = files_detail::allocate_channel(request, path);
  if (!channel) drop_new_handle(handle, error::kOutOfMemory);

  platform::DosResult<uint16_t> info = dos().device_information(handle);
  if (info.ok() && (info.value & platform::device_info::kCharDevice) != 0) {
    channel->status |= static_cast<uint8_t>(ChannelStatus::CharDevice |
                                            (info.value & (ChannelStatus::ConsoleInput | ChannelStatus::ConsoleOutput)));
    uint16_t raw = static_cast<uint16_t>((info.value | platform::device_info::kRawMode) & 0x00FF);
    if (!dos().set_device_information(handle, raw).ok()) drop_new_handle(handle, error::kDeviceIoError);
    if (channel->mode != OpenMode::Random) {
      channel->buffer_size = 1;
      channel->buffer.resize(1);
    }
  } else {
    platform::DosResult<platform::FileIdentity> identity = dos().handle_identity(handle);
    if (identity.ok()) channel->identity = identity.value;
  }
  if (channel->mode == OpenMode::Output && !is_char_device(*channel)) channel->status |= ChannelStatus::TruncatePending;
  try {
    channel_table().add(std::move(channel));
  } catch (const std::bad_alloc&) {
    drop_new_handle(handle, error::kOutOfMemory);
  }
}

void file_close(FileChannel& channel) {
  ClosingChannel closing(channel.number);
  if (channel.mode == OpenMode::Output && !is_char_device(channel)) flush_buffer(channel);
  uint16_t code = 0;
  if (!dos().close(channel.handle).ok()) code = is_char_device(channel) ? error::kDeviceIoError : files_detail::denial_code();
  if (g_current_channel == &channel) g_current_channel = nullptr;
  channel_table().remove(channel.number);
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

const DeviceOperations kFileHandler{
    files_detail::file_end_of_file, file_position,    file_length,    file_close,
    file_set_width,                 file_unsupported, file_open,      files_detail::file_unread_byte,
    files_detail::file_read_byte,   files_detail::file_write_byte,    file_column,
    file_width,                     file_unsupported, file_unsupported, file_unsupported,
};

FileChannel* open_channel_numbered(int16_t number) {
  if (number < 1 || number > 255) return nullptr;
  return channel_table().find(static_cast<uint16_t>(number));
}

void close_one(FileChannel& channel) { device_operations(channel.device).close(channel); }

}  // namespace

namespace files_detail {

uint16_t denial_code() {
  if (dos().version().major >= 3) {
    uint16_t extended = dos().extended_error();
    if (extended == platform::dos_error::kSharingViolation || extended == platform::dos_error::kLockViolation) {
      return error::kPermissionDenied;
    }
  }
  return error::kPathFileAccessError;
}

void abandon_channel(FileChannel& channel) {
  if (g_closing_channel == channel.number) g_closing_channel = 0;
  if (g_current_channel == &channel) g_current_channel = nullptr;
  // Out of the table first: a critical error in this close must not leave
  // the record behind for a second attempt.
  std::unique_ptr<FileChannel> record = channel_table().remove(channel.number);
  if (record && (record->device == 0 || (record->status & kPortOpen) != 0)) dos().close(record->handle);
}

bool is_closing(const FileChannel& channel) { return g_closing_channel != 0 && g_closing_channel == channel.number; }

std::unique_ptr<FileChannel> allocate_channel(const FileChannel& request, std::string_view file_name) {
  try {
    auto channel = std::make_unique<FileChannel>();
    channel->mode = request.mode;
    channel->handle = request.handle;
    channel->device = request.device;
    channel->width = request.width;
    channel->status = request.status;
    channel->buffer_size = request.buffer_size;
    channel->number = request.number;
    channel->buffer.resize(request.buffer_size);
    channel->file_name.assign(file_name);
    return channel;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void set_current_channel(FileChannel* channel) { g_current_channel = channel; }

}  // namespace files_detail

FileChannel* ChannelTable::find(uint16_t number) {
  auto it = channels_.find(number);
  return it == channels_.end() ? nullptr : it->second.get();
}

void ChannelTable::add(std::unique_ptr<FileChannel> channel) {
  uint16_t number = channel->number;
  channels_[number] = std::move(channel);
}

std::unique_ptr<FileChannel> ChannelTable::remove(uint16_t number) {
  auto it = channels_.find(number);
  if (it == channels_.end()) return nullptr;
  std::unique_ptr<FileChannel> channel = std::move(it->second);
  channels_.erase(it);
  return channel;
}

FileChannel* ChannelTable::any() { return channels_.empty() ? nullptr : channels_.begin()->second.get(); }

ChannelTable& channel_table() {
  static ChannelTable table;
  return table;
}

const DeviceOperations& device_operations(int8_t device) {
  if (device == 0) return kFileHandler;
  return built_in_operations(static_cast<BuiltInDevice>(device));
}

void open_channel(const StringDescriptor& name, int16_t channel, int16_t record_length, OpenMode mode, CallSite site) {
  ServiceEntry entry(site);
  if (name.length == 0) raise_error(error::kBadFileNameOrNumber);

  FileChannel request;
  CanonicalName& scratch = canonical_scratch();
  std::optional<BuiltInDevice> device = built_in_device_named(bytes(name));
  if (device) {
    // The ports read their settings after the colon, so the name goes in as typed.
    if (name.length > kMaxCanonicalLength) raise_error(error::kBadFileName);
    scratch = CanonicalName{};
    for (uint16_t i = 0; i < name.length; ++i) scratch.text[i] = static_cast<char>(name.text[i]);
    scratch.length = static_cast<uint16_t>(name.length + 1);
    request.device = static_cast<int8_t>(*device);
  } else {
    canonicalise_name(name);
    if (scratch.wildcard) raise_error(error::kBadFileName);
    request.device = 0;
  }
  release_temporary(const_cast<StringDescriptor&>(name));

  if (channel < 1 || channel > 255) raise_error(error::kBadFileNameOrNumber);
  if (channel_table().find(static_cast<uint16_t>(channel)) != nullptr) raise_error(error::kFileAlreadyOpen);
  if (record_length != -1 && record_length <= 0) raise_error(error::kIllegalFunctionCall);

  request.number = static_cast<uint16_t>(channel);
  request.mode = mode;
  request.buffer_size = record_length == -1 ? 0 : static_cast<uint16_t>(record_length);
  device_operations(request.device).open(request, scratch);
  deselect_channel();
}

void close_channels(std::span<const int16_t> channels, CallSite site) {
  ServiceEntry entry(site);
  if (channels.empty()) {
    close_all_channels();
  } else {
    for (int16_t number : channels) {
      if (FileChannel* channel = open_channel_numbered(number)) close_one(*channel);
    }
  }
  deselect_channel();
}

void close_all_channels() {
  while (FileChannel* channel = channel_table().any()) close_one(*channel);
}

int32_t channel_length(int16_t channel, CallSite site) {
  ServiceEntry entry(site);
  FileChannel* open = open_channel_numbered(channel);
  if (open == nullptr) raise_error(error::kBadFileNameOrNumber);
  return device_operations(open->device).length(*open);
}

void check_not_open(const CanonicalName& name) { check_not_open(std::string_view(name.text.data())); }

void check_not_open(std::string_view full_name) {
  bool any_identity = false;
  channel_table().for_each([&](FileChannel& channel) {
    if (channel.device != 0) return;
    if (channel.file_name == full_name) raise_error(error::kFileAlreadyOpen);
    if (channel.identity) any_identity = true;
  });
  if (!any_identity) return;
  // Another spelling of the same path ('/' for '\', a trailing period, a
  // link, a hard link) reaches the same file: compare what the file is.
  platform::DosResult<platform::FileIdentity> identity = dos().file_identity(std::string(full_name));
  if (!identity.ok()) return;
  channel_table().for_each([&](FileChannel& channel) {
    if (channel.device == 0 && channel.identity && *channel.identity == identity.value) {
      raise_error(error::kFileAlreadyOpen);
    }
  });
}

void close_marked_after_critical_error() {
  g_current_channel = nullptr;
  if (g_handle_in_closing) {
    platform::Handle handle = *g_handle_in_closing;
    g_handle_in_closing.reset();
    dos().close(handle);
  }
  if (g_closing_channel != 0) {
    uint16_t number = g_closing_channel;
    g_closing_channel = 0;
    if (FileChannel* channel = channel_table().find(number)) files_detail::abandon_channel(*channel);
  }
}

void deselect_channel() { g_current_channel = nullptr; }

void reset_file_services() {
  // The layer below may already be gone: records are dropped, nothing is closed.
  while (FileChannel* channel = channel_table().any()) channel_table().remove(channel->number);
  g_closing_channel = 0;
  g_handle_in_closing.reset();
  g_current_channel = nullptr;
}

}  // namespace kormix::runtime
