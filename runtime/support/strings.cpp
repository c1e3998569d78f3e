#include "runtime/support/strings.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"
#include "runtime/support/run_time_state.h"

namespace kormix::runtime {

namespace detail {

StringSpace::StringSpace(std::size_t size)
    : size_(size - size % kAlignment), area_(std::make_unique<std::byte[]>(size_ == 0 ? 1 : size_)) {}

std::size_t StringSpace::block_size_for(uint16_t length) {
  std::size_t raw = sizeof(Header) + length;
  return (raw + kAlignment - 1) / kAlignment * kAlignment;
}

bool StringSpace::holds(const uint8_t* p) const {
  auto* b = reinterpret_cast<const uint8_t*>(area_.get());
  return p != nullptr && p >= b && p < b + size_;
}

StringSpace::Header* StringSpace::header_of(const StringDescriptor& owner) const {
  if (owner.length == 0 || !holds(owner.text)) return nullptr;
  auto* b = reinterpret_cast<uint8_t*>(area_.get());
  std::size_t offset = static_cast<std::size_t>(owner.text - b);
  if (offset < sizeof(Header) || (offset - sizeof(Header)) % kAlignment != 0) return nullptr;
  auto* header = reinterpret_cast<Header*>(owner.text - sizeof(Header));
  if (header->owner != &owner) return nullptr;
  return header;
}

bool StringSpace::owns(const StringDescriptor& owner) const { return header_of(owner) != nullptr; }

uint8_t* StringSpace::allocate(uint16_t length, StringDescriptor& owner) {
  std::size_t need = block_size_for(length);
  if (size_ - top_ < need) {
    compact();
    if (size_ - top_ < need) return nullptr;
  }
  auto* place = reinterpret_cast<std::byte*>(area_.get()) + top_;
  auto* header = ::new (place) Header{&owner, static_cast<uint32_t>(need)};
  top_ += need;
  ++live_blocks_;
  return reinterpret_cast<uint8_t*>(header + 1);
}

void StringSpace::free(StringDescriptor& owner) {
  Header* header = header_of(owner);
  if (header == nullptr) return;
  header->owner = nullptr;
  // The block at the top goes back at once: a temporary made and consumed
  // straight away costs no compaction. A space without live texts is empty.
  auto* b = reinterpret_cast<std::byte*>(area_.get());
  if (--live_blocks_ == 0) {
    top_ = 0;
  } else if (reinterpret_cast<std::byte*>(header) + header->block_size == b + top_) {
    top_ -= header->block_size;
  }
}

void StringSpace::transfer(StringDescriptor& from, StringDescriptor& to) {
  Header* header = header_of(from);
  to.length = from.length;
  to.text = from.text;
  if (header != nullptr) header->owner = &to;
  from.length = 0;
  from.text = nullptr;
}

void StringSpace::compact() {
  ++compactions_;
  auto* b = reinterpret_cast<std::byte*>(area_.get());
  std::size_t read = 0;
  std::size_t write = 0;
  while (read < top_) {
    auto* header = reinterpret_cast<Header*>(b + read);
    std::size_t block = header->block_size;
    if (header->owner != nullptr) {
      if (write != read) {
        std::memmove(b + write, b + read, block);
        auto* moved = reinterpret_cast<Header*>(b + write);
        moved->owner->text = reinterpret_cast<uint8_t*>(moved + 1);
      }
      write += block;
    }
    read += block;
  }
  top_ = write;
}

}  // namespace detail

namespace {

using detail::state;

constexpr uint8_t kBlank = 0x20;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kNul = 0x00;
constexpr std::size_t kScratchSize = 129;

}  // namespace

StringConstant::StringConstant(std::string_view text) {
  length = static_cast<uint16_t>(std::min<std::size_t>(text.size(), kMaxStringLength));
  this->text = length == 0 ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
}

std::span<const uint8_t> bytes(const StringDescriptor& s) {
  if (s.length == 0) return {};
  return {s.text, s.length};
}

std::string_view view(const StringDescriptor& s) {
  if (s.length == 0) return {};
  return {reinterpret_cast<const char*>(s.text), s.length};
}

StringDescriptor& shared_empty_string() {
  static StringDescriptor empty;
  return empty;
}

bool is_temporary(const StringDescriptor& s) {
  if (!detail::active()) return false;
  const auto& pool = state().temporaries;
  return &s >= pool.data() && &s < pool.data() + pool.size();
}

StringDescriptor& make_temporary(uint16_t length) {
  if (length == 0) return shared_empty_string();
  detail::State& st = state();
  auto slot = std::find(st.temporary_in_use.begin(), st.temporary_in_use.end(), false);
  if (slot == st.temporary_in_use.end()) raise_error(error::kStringFormulaTooComplex);
  if (length > kMaxStringLength) raise_error(error::kOutOfStringSpace);
  StringDescriptor& temp = st.temporaries[static_cast<std::size_t>(slot - st.temporary_in_use.begin())];
  uint8_t* text = st.space.allocate(length, temp);
  if (text == nullptr) raise_error(error::kOutOfStringSpace);
  temp.text = text;
  temp.length = length;
  *slot = true;
  return temp;
}

StringDescriptor& make_temporary(std::span<const uint8_t> text) {
  if (text.empty()) return shared_empty_string();
  if (text.size() > kMaxStringLength) raise_error(error::kOutOfStringSpace);
  // The allocation may compact the space and move a source that lies in it.
  std::vector<uint8_t> staged;
  if (state().space.holds(text.data())) {
    staged.assign(text.begin(), text.end());
    text = staged;
  }
  StringDescriptor& temp = make_temporary(static_cast<uint16_t>(text.size()));
  std::memcpy(temp.text, text.data(), text.size());
  return temp;
}

void release_temporary(StringDescriptor& s) {
  if (!is_temporary(s)) return;
  detail::State& st = state();
  auto index = static_cast<std::size_t>(&s - st.temporaries.data());
  if (!st.temporary_in_use[index]) return;
  st.space.free(s);
  s.length = 0;
  s.text = nullptr;
  st.temporary_in_use[index] = false;
}

void release_all_temporaries() {
  if (!detail::active()) return;
  for (auto& temp : state().temporaries) release_temporary(temp);
}

void assign_string(StringDescriptor& source, StringDescriptor& destination, CallSite site) {
  ServiceEntry entry(site);
  detail::State& st = state();
  StringDescriptor* temp = &source;
  if (!is_temporary(source)) {
    if (source.length == 0) {
      temp = &shared_empty_string();
    } else {
      // Allocate first, then copy: the allocation may move the source's text.
      temp = &make_temporary(source.length);
      std::memcpy(temp->text, source.text, source.length);
    }
  }
  clear_string(destination);
  if (temp->length == 0) {
    release_temporary(*temp);
    return;
  }
  st.space.transfer(*temp, destination);
  st.temporary_in_use[static_cast<std::size_t>(temp - st.temporaries.data())] = false;
}

bool strings_equal(StringDescriptor& a, StringDescriptor& b, CallSite site) {
  ServiceEntry entry(site);
  bool equal = a.length == b.length &&
               (a.length == 0 || std::memcmp(a.text, b.text, a.length) == 0);
  release_temporary(a);
  release_temporary(b);
  return equal;
}

StringDescriptor& command_tail(CallSite site) {
  ServiceEntry entry(site);
  std::array<uint8_t, 127> area = dos().command_tail();
  std::array<uint8_t, kScratchSize> scratch{};
  std::size_t from = 0;
  while (from < area.size() && area[from] == kBlank) ++from;
  std::size_t length = 0;
  for (; from < area.size(); ++from) {
    uint8_t c = area[from];
    if (c == kCarriageReturn || c == kNul) break;
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - ('a' - 'A'));
    scratch[length++] = c;
  }
  return make_temporary(std::span<const uint8_t>(scratch.data(), length));
}

void clear_string(StringDescriptor& variable) {
  if (detail::active()) state().space.free(variable);
  variable.length = 0;
  variable.text = nullptr;
}

}  // namespace kormix::runtime
