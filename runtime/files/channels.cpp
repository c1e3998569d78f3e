#include "runtime/files/channels.h"

#include "runtime/support/run_errors.h"

namespace kormix::runtime {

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

const DeviceOperations& device_operations(int8_t) { static DeviceOperations ops{}; return ops; }

void open_channel(const StringDescriptor&, int16_t, int16_t, OpenMode, CallSite site) {
  ServiceEntry entry(site);
  raise_error(error::kIllegalFunctionCall);
}
void close_channels(std::span<const int16_t>, CallSite site) { ServiceEntry entry(site); }
void close_all_channels() {}
int32_t channel_length(int16_t, CallSite site) {
  ServiceEntry entry(site);
  raise_error(error::kIllegalFunctionCall);
}
void check_not_open(const CanonicalName&) {}
void close_marked_after_critical_error() {}
void deselect_channel() {}
void reset_file_services() {}

}  // namespace kormix::runtime
