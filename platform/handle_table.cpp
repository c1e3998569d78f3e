#include "platform/handle_table.h"

#include <utility>

namespace kormix::platform {

namespace {

constexpr Handle kFirstFileHandle = 5;  // 0-4 are the standard handles of DOS
constexpr std::size_t kMaxHandles = 255;

}  // namespace

HandleTable::HandleTable(OpenHandle input, OpenHandle output) {
  handles_.resize(kFirstFileHandle);
  handles_[kStandardInput] = std::move(input);
  handles_[kStandardOutput] = std::move(output);
}

OpenHandle* HandleTable::find(Handle handle) {
  if (handle >= handles_.size() || !handles_[handle]) return nullptr;
  return &*handles_[handle];
}

bool HandleTable::has_room() const {
  if (handles_.size() < kMaxHandles) return true;
  for (std::size_t h = kFirstFileHandle; h < handles_.size(); ++h) {
    if (!handles_[h]) return true;
  }
  return false;
}

std::optional<Handle> HandleTable::add(OpenHandle&& handle) {
  for (std::size_t h = kFirstFileHandle; h < handles_.size(); ++h) {
    if (!handles_[h]) {
      handles_[h] = std::move(handle);
      return static_cast<Handle>(h);
    }
  }
  if (handles_.size() >= kMaxHandles) return std::nullopt;
  handles_.push_back(std::move(handle));
  return static_cast<Handle>(handles_.size() - 1);
}

void HandleTable::remove(Handle handle) { handles_[handle].reset(); }

}  // namespace kormix::platform
