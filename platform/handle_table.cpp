/*
 * Keeps the handles in a vector indexed by handle number, where an empty slot is a free number.
 * Pointers from find and open_record become invalid when the vector grows, which opening a further
 * handle can cause.
 */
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

OpenHandle* HandleTable::open_record(Handle& number) {
  for (std::size_t h = kFirstFileHandle; h < handles_.size(); ++h) {
    if (!handles_[h]) {
      number = static_cast<Handle>(h);
      return &handles_[h].emplace();
    }
  }
  // The size includes the standard slots, so the highest number is 254.
  if (handles_.size() >= kMaxHandles) return nullptr;
  number = static_cast<Handle>(handles_.size());
  return &handles_.emplace_back(std::in_place).value();
}

std::optional<Handle> HandleTable::add(OpenHandle&& handle) {
  Handle number = 0;
  OpenHandle* record = open_record(number);
  if (record == nullptr) return std::nullopt;
  *record = std::move(handle);
  return number;
}

// Empties the slot without shrinking the vector, so the other numbers stay valid.
void HandleTable::remove(Handle handle) { handles_[handle].reset(); }

}  // namespace kormix::platform
