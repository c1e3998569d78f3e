// The byte order of the index's DOS names, which the searches of a
// directory walk: sorted on the first search and kept since in pieces, so
// that no own change of the directory costs more than the square root of
// its size.
#include "platform/directory_index.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace kormix::platform {

namespace {

// Merges of the order cost its whole length: below this many changes they
// are not worth making.
constexpr std::size_t kMinPending = 64;

// Byte order, as std::string compares: a char array alone would compare
// bytes of 80h and above as negative.
bool key_less(const std::array<char, 12>& a, const std::array<char, 12>& b) {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

}  // namespace

void DirectoryIndex::order_added(uint32_t id) {
  if (!ordered_) return;
  const Key& key = entries_[id].key;
  auto at = std::upper_bound(added_.begin(), added_.end(), key,
                             [this](const Key& k, uint32_t other) { return key_less(k, entries_[other].key); });
  added_.insert(at, id);
  if (added_.size() > kMinPending && added_.size() * added_.size() > order_.size()) merge_order();
}

void DirectoryIndex::free_entry(uint32_t id) {
  entries_[id].form = Form::kFree;
  --live_;
  if (!ordered_) {
    free_ids_.push_back(id);
    return;
  }
  // The order may still list it: its key stays until the next merge.
  retired_.push_back(id);
  if (retired_.size() > kMinPending && 2 * retired_.size() > live_) merge_order();
}

void DirectoryIndex::build_order() {
  order_.clear();
  for (std::size_t id = 0; id < entries_.size(); ++id) {
    if (entries_[id].form != Form::kFree) order_.push_back(static_cast<uint32_t>(id));
  }
  std::sort(order_.begin(), order_.end(),
            [this](uint32_t a, uint32_t b) { return key_less(entries_[a].key, entries_[b].key); });
  ordered_ = true;
}

// Folds the ids added since into the order and drops those removed, whose
// ids may then be used again.
void DirectoryIndex::merge_order() {
  std::vector<uint32_t> merged;
  merged.reserve(live_);
  auto is_live = [this](uint32_t id) { return entries_[id].form != Form::kFree; };
  std::copy_if(order_.begin(), order_.end(), std::back_inserter(merged), is_live);
  const auto middle = static_cast<std::ptrdiff_t>(merged.size());
  std::copy_if(added_.begin(), added_.end(), std::back_inserter(merged), is_live);
  std::inplace_merge(merged.begin(), merged.begin() + middle, merged.end(),
                     [this](uint32_t a, uint32_t b) { return key_less(entries_[a].key, entries_[b].key); });
  order_ = std::move(merged);
  added_.clear();
  free_ids_.insert(free_ids_.end(), retired_.begin(), retired_.end());
  retired_.clear();
}

std::optional<std::string> DirectoryIndex::next_name(std::string_view after, bool from_start) {
  return name_from(after, from_start ? Bound::None : Bound::After);
}

std::optional<std::string> DirectoryIndex::first_name_from(std::string_view lowest) {
  return name_from(lowest, Bound::From);
}

std::optional<std::string> DirectoryIndex::name_from(std::string_view bound_text, Bound kind) {
  if (!ordered_) build_order();
  // A bound longer than a key is passed over by every key that shares its
  // first 12 bytes: its cut is the same bound.
  Key bound{};
  std::memcpy(bound.data(), bound_text.data(), std::min(bound_text.size(), bound.size()));
  auto first_after = [&](const std::vector<uint32_t>& ids) -> const Entry* {
    auto it = ids.begin();
    if (kind == Bound::After) {
      it = std::upper_bound(ids.begin(), ids.end(), bound,
                            [this](const Key& k, uint32_t id) { return key_less(k, entries_[id].key); });
    } else if (kind == Bound::From) {
      it = std::lower_bound(ids.begin(), ids.end(), bound,
                            [this](uint32_t id, const Key& k) { return key_less(entries_[id].key, k); });
    }
    for (; it != ids.end(); ++it) {
      if (entries_[*it].form != Form::kFree) return &entries_[*it];
    }
    return nullptr;
  };
  const Entry* next = first_after(order_);
  const Entry* added = first_after(added_);
  if (added != nullptr && (next == nullptr || key_less(added->key, next->key))) next = added;
  if (next == nullptr) return std::nullopt;
  return std::string(next->key.data(), strnlen(next->key.data(), next->key.size()));
}

}  // namespace kormix::platform
