// Where the texts of strings made at run time live: the string space and
// the pool of 20 temporaries. Plain storage: nothing here raises or calls DOS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kormix::runtime {

// A length and the text's place. Texts made at run time live in the string
// space and are owned by exactly one descriptor; a constant's text is fixed.
struct StringDescriptor {
  uint16_t length = 0;
  uint8_t* text = nullptr;

  StringDescriptor() = default;
  StringDescriptor(const StringDescriptor&) = delete;  // the space holds a back-reference to it
  StringDescriptor& operator=(const StringDescriptor&) = delete;
};

namespace detail {

// One contiguous byte area of blocks, each a header followed by its text.
// The header names the descriptor that owns the text, so that compaction can
// move the text and mend the owner. Allocation bumps a top mark; freed blocks
// stay where they are until an allocation finds no room above the top, and
// only then are the live blocks slid down over every free one.
class StringSpace {
 public:
  explicit StringSpace(std::size_t size);

  // Room for length bytes owned by owner, or nullptr when even compaction
  // leaves too little. May move every text in the space.
  uint8_t* allocate(uint16_t length, StringDescriptor& owner);
  // Gives back owner's text; a text the space does not hold for owner is
  // left alone.
  void free(StringDescriptor& owner);
  // Hands the text of from over to to, without copying.
  void transfer(StringDescriptor& from, StringDescriptor& to);
  // Whether p lies inside the area.
  bool holds(const uint8_t* p) const;
  // Whether owner's text is a block of this space owned by owner.
  bool owns(const StringDescriptor& owner) const;

  std::size_t size() const { return size_; }
  std::size_t used() const { return top_; }
  unsigned compactions() const { return compactions_; }

 private:
  struct Header {
    StringDescriptor* owner;  // nullptr = free
    uint32_t block_size;      // header and text, rounded up to the alignment
  };
  static constexpr std::size_t kAlignment = alignof(Header);
  static std::size_t block_size_for(uint16_t length);

  Header* header_of(const StringDescriptor& owner) const;
  void compact();

  std::size_t size_;
  std::unique_ptr<std::byte[]> area_;
  std::size_t top_ = 0;
  std::size_t live_blocks_ = 0;
  unsigned compactions_ = 0;
};

// The 20 descriptors a service makes its strings in, and which are in use.
class TemporaryPool {
 public:
  static constexpr std::size_t kSize = 20;

  // Whether s is one of the pool's descriptors.
  bool holds(const StringDescriptor& s) const;
  // A descriptor that is not in use, or nullptr when all 20 are.
  StringDescriptor* free_descriptor();
  // Marks one of the pool's descriptors in use, or free again (its text has
  // been handed on or given back).
  void take(StringDescriptor& s);
  void give_back(StringDescriptor& s);
  std::size_t in_use() const;
  // Gives the text of s back to space and s back to the pool; a descriptor
  // that is not one of the pool's, or not in use, is left alone.
  void release(StringDescriptor& s, StringSpace& space);
  void release_all(StringSpace& space);

 private:
  std::size_t index_of(const StringDescriptor& s) const;

  std::array<StringDescriptor, kSize> descriptors_;
  std::array<bool, kSize> in_use_{};
};

}  // namespace detail
}  // namespace kormix::runtime
