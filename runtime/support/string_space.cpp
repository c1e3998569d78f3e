/*
 * Keeps run-time texts in one byte area where a block's header and its owning descriptor point at
 * each other. Allocation writes the owner into the header, the caller then stores the returned
 * pointer and length in that descriptor, and freeing, transfer and compaction depend on the two
 * agreeing. The pool only tracks which descriptors are taken; releasing one frees its text first
 * and then clears it.
 */
#include "runtime/support/string_space.h"

#include <cstring>
#include <new>

namespace kormix::runtime {

namespace detail {

StringSpace::StringSpace(std::size_t size)
    : size_(size - size % kAlignment), area_(std::make_unique<std::byte[]>(size_ == 0 ? 1 : size_)) {}

std::size_t StringSpace::block_size_for(uint16_t length) {
  // Rounding up keeps the next header aligned: with a 16-byte header and an alignment of 8, length
  // 5 gives 21, rounded to 24.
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
  // A block's text starts right after an aligned header, so a pointer into the middle of a text is
  // mostly turned away here, before bytes are read as a header.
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
  // Only one block comes off the top. With blocks of 24, 32 and 24 bytes, freeing the second
  // leaves the top at 80; freeing the third lowers it to 56, and the hole stays until compaction.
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
    // Read the size before the move, which may overwrite this header: a live 32-byte block at 24
    // sliding to 0 covers bytes 24 to 31.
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


bool TemporaryPool::holds(const StringDescriptor& s) const {
  return &s >= descriptors_.data() && &s < descriptors_.data() + descriptors_.size();
}

std::size_t TemporaryPool::index_of(const StringDescriptor& s) const {
  return static_cast<std::size_t>(&s - descriptors_.data());
}

StringDescriptor* TemporaryPool::free_descriptor() {
  for (std::size_t i = 0; i < kSize; ++i) {
    if (!in_use_[i]) return &descriptors_[i];
  }
  return nullptr;
}

void TemporaryPool::take(StringDescriptor& s) { in_use_[index_of(s)] = true; }

void TemporaryPool::give_back(StringDescriptor& s) { in_use_[index_of(s)] = false; }

std::size_t TemporaryPool::in_use() const {
  std::size_t n = 0;
  for (bool used : in_use_) n += used ? 1 : 0;
  return n;
}

void TemporaryPool::release(StringDescriptor& s, StringSpace& space) {
  // Test membership first, since the index means nothing for a descriptor outside the pool.
  if (!holds(s) || !in_use_[index_of(s)]) return;
  space.free(s);
  s.length = 0;
  s.text = nullptr;
  in_use_[index_of(s)] = false;
}

void TemporaryPool::release_all(StringSpace& space) {
  for (StringDescriptor& s : descriptors_) release(s, space);
}

}  // namespace detail

}  // namespace kormix::runtime
