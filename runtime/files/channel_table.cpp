#include "runtime/files/channel_table.h"

#include <algorithm>
#include <new>

#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

namespace {

// The channel whose close is in progress (0 = none), and the fresh handle an
// open is closing: a critical error in the middle of either closes it.
uint16_t g_closing_channel = 0;
std::optional<platform::Handle> g_handle_in_closing;

// Whether the record holds a DOS handle of its own to close.
bool holds_handle(const FileChannel& channel) {
  return channel.device == 0 || (channel.status & ChannelStatus::PortOpen) != 0;
}

}  // namespace

namespace {

// The first place whose number is not below number.
template <class Channels>
auto place_of(Channels& channels, uint16_t number) {
  return std::lower_bound(channels.begin(), channels.end(), number,
                          [](const std::unique_ptr<FileChannel>& c, uint16_t n) { return c->number < n; });
}

}  // namespace

FileChannel* ChannelTable::find(uint16_t number) {
  auto it = place_of(channels_, number);
  return it == channels_.end() || (*it)->number != number ? nullptr : it->get();
}

void ChannelTable::add(std::unique_ptr<FileChannel> channel) {
  const uint16_t number = channel->number;
  auto it = place_of(channels_, number);
  if (it != channels_.end() && (*it)->number == number) {
    *it = std::move(channel);
  } else {
    channels_.insert(it, std::move(channel));
  }
}

std::unique_ptr<FileChannel> ChannelTable::remove(uint16_t number) {
  auto it = place_of(channels_, number);
  if (it == channels_.end() || (*it)->number != number) return nullptr;
  std::unique_ptr<FileChannel> channel = std::move(*it);
  channels_.erase(it);
  return channel;
}

void ChannelTable::discard(uint16_t number) {
  if (std::unique_ptr<FileChannel> record = remove(number)) spare_ = std::move(record);
}

FileChannel* ChannelTable::any() { return channels_.empty() ? nullptr : channels_.front().get(); }

namespace {

// Constant-initialised: every service reaches it without a first-use guard.
constinit ChannelTable g_table;

}  // namespace

ChannelTable& channel_table() { return g_table; }

FileChannel* open_channel_numbered(int16_t number) {
  if (number < 1 || number > 255) return nullptr;
  return channel_table().find(static_cast<uint16_t>(number));
}

std::unique_ptr<FileChannel> allocate_channel(const FileChannel& request, std::string_view file_name) {
  try {
    std::unique_ptr<FileChannel> channel = channel_table().take_spare();
    if (channel) {
      // A fresh record, but with the spare's storage for buffer and name.
      static_cast<ChannelState&>(*channel) = ChannelState{};
    } else {
      channel = std::make_unique<FileChannel>();
    }
    channel->mode = request.mode;
    channel->handle = request.handle;
    channel->device = request.device;
    channel->width = request.width;
    channel->status = request.status;
    channel->buffer_size = request.buffer_size;
    channel->number = request.number;
    // Not cleared: a read refills the buffer before its bytes are taken, and a
    // write sends only what it put there.
    channel->buffer.resize(request.buffer_size);
    set_text(channel->file_name, file_name);
    return channel;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void add_channel(const FileChannel& request) {
  std::unique_ptr<FileChannel> channel = allocate_channel(request, {});
  if (!channel) raise_error(error::kOutOfMemory);
  try {
    channel_table().add(std::move(channel));
  } catch (const std::bad_alloc&) {
    raise_error(error::kOutOfMemory);
  }
}

std::unique_ptr<FileChannel> remove_channel(const FileChannel& channel) { return channel_table().remove(channel.number); }

void check_not_open(const std::string& full_name) {
  bool any_identity = false;
  channel_table().for_each([&](FileChannel& channel) {
    if (channel.device != 0) return;
    if (channel.file_name == full_name) raise_error(error::kFileAlreadyOpen);
    if (channel.identity) any_identity = true;
  });
  if (!any_identity) return;
  // Another spelling of the same path ('/' for '\', a trailing period, a
  // link, a hard link) reaches the same file: compare what the file is.
  platform::DosResult<platform::FileIdentity> identity = dos().file_identity(full_name);
  if (!identity.ok()) {
    // A name that leads to no file cannot be open. Any other failure leaves
    // open whether it is one of the open files: it is not deleted or
    // reopened on a guess.
    if (identity.error == platform::dos_error::kFileNotFound || identity.error == platform::dos_error::kPathNotFound) {
      return;
    }
    raise_error(error::kPathFileAccessError);
  }
  channel_table().for_each([&](FileChannel& channel) {
    if (channel.device == 0 && channel.identity && *channel.identity == identity.value) {
      raise_error(error::kFileAlreadyOpen);
    }
  });
}

ClosingChannel::ClosingChannel(const FileChannel& channel) { g_closing_channel = channel.number; }
ClosingChannel::~ClosingChannel() { g_closing_channel = 0; }

bool is_closing(const FileChannel& channel) { return g_closing_channel != 0 && g_closing_channel == channel.number; }

ClosingHandle::ClosingHandle(platform::Handle handle) { g_handle_in_closing = handle; }
ClosingHandle::~ClosingHandle() { g_handle_in_closing.reset(); }
void ClosingHandle::release() { g_handle_in_closing.reset(); }

std::size_t whole_lines_length(const uint8_t* data, std::size_t count, bool after_cr) {
  constexpr uint8_t kCr = 0x0D;
  constexpr uint8_t kLf = 0x0A;
  for (std::size_t i = count; i > 0; --i) {
    if (data[i - 1] == kLf && (i >= 2 ? data[i - 2] == kCr : after_cr)) return i;
  }
  return 0;
}

void cut_to_last_line(FileChannel& channel) {
  if (!channel.cut_pending) return;
  channel.cut_pending = false;
  const bool on_disk = (channel.status & ChannelStatus::TruncatePending) == 0;
  channel.buffer_position = static_cast<uint16_t>(whole_lines_length(
      channel.buffer.data(), channel.buffer_position, on_disk && channel.written_ends_in_cr));
  // Until the first cut at the open position, the file holds nothing of
  // this channel's: nothing to cut back.
  if (!on_disk) return;
  // A device failure in the cut is ignored, as during the handler's own
  // disk reset: it must not take the place of the failure being reported.
  ErrorState& state = error_state();
  struct QuietCritical {
    ErrorState& state;
    bool was_busy;
    ~QuietCritical() { state.critical_busy = was_busy; }
  } quiet{state, state.critical_busy};
  state.critical_busy = true;
  if (dos().seek(channel.handle, static_cast<int32_t>(channel.line_end), platform::SeekMethod::FromStart).ok()) {
    // What follows, if anything, starts a line again.
    channel.written = channel.line_end;
    channel.written_ends_in_cr = false;
    dos().write(channel.handle, channel.buffer.data(), 0);
  }
}

void abandon_channel(FileChannel& channel) {
  if (g_closing_channel == channel.number) g_closing_channel = 0;
  // Out of the table first: a critical error in this close must not leave
  // the record behind for a second attempt.
  std::unique_ptr<FileChannel> record = channel_table().remove(channel.number);
  if (!record) return;
  cut_to_last_line(*record);
  if (holds_handle(*record)) dos().close(record->handle);
}

void close_marked_after_critical_error() {
  // The write that failed may have put the front of a line on the disk;
  // the channel is cut back before the error is reported.
  channel_table().for_each([](FileChannel& channel) { cut_to_last_line(channel); });
  if (g_handle_in_closing) {
    platform::Handle handle = *g_handle_in_closing;
    g_handle_in_closing.reset();
    dos().close(handle);
  }
  if (g_closing_channel != 0) {
    uint16_t number = g_closing_channel;
    g_closing_channel = 0;
    if (FileChannel* channel = channel_table().find(number)) abandon_channel(*channel);
  }
}

void reset_file_services() {
  // The layer below may already be gone: records are dropped, nothing is closed.
  while (FileChannel* channel = channel_table().any()) channel_table().remove(channel->number);
  g_closing_channel = 0;
  g_handle_in_closing.reset();
}

}  // namespace kormix::runtime
