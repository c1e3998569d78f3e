#include "runtime/files/channels.h"

#include <new>
#include <optional>

#include "runtime/files/disk_files.h"
#include "runtime/support/run_errors.h"

namespace kormix::runtime {

namespace {

// A close whose layer below runs out of memory leaves the channel closed
// and removed, as after any failed close, and raises 7.
void close_one(FileChannel& channel) {
  const uint16_t number = channel.number;
  try {
    device_operations(channel.device).close(channel);
  } catch (const std::bad_alloc&) {
    if (FileChannel* left = channel_table().find(number)) abandon_channel(*left);
    raise_error(error::kOutOfMemory);
  }
}

}  // namespace

void open_channel(const StringDescriptor& name, int16_t channel, int16_t record_length, OpenMode mode, CallSite site) {
  ServiceEntry entry(site);
  if (name.length == 0) raise_error(error::kBadFileNameOrNumber);

  FileChannel request;
  CanonicalName& scratch = canonical_scratch();
  std::optional<int8_t> device = device_named(bytes(name));
  if (device) {
    // The ports read their settings after the colon, so the name goes in as typed.
    if (name.length > kMaxCanonicalLength) raise_error(error::kBadFileName);
    scratch = CanonicalName{};
    for (uint16_t i = 0; i < name.length; ++i) scratch.text[i] = static_cast<char>(name.text[i]);
    scratch.length = static_cast<uint16_t>(name.length + 1);
    request.device = *device;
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
}

void close_channels(std::span<const int16_t> channels, CallSite site) {
  ServiceEntry entry(site);
  if (channels.empty()) {
    close_all_channels();
    return;
  }
  for (int16_t number : channels) {
    // Looked up afresh each turn, so in 3, 3 the second finds a closed disk channel's record gone.
    if (FileChannel* channel = open_channel_numbered(number)) close_one(*channel);
  }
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

}  // namespace kormix::runtime
