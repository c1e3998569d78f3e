// Eight bytes of a name as one word, for the scans that look at a name a
// word at a time (the DOS names of host entries, the layer's path and index
// scans, the preview's report).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kormix::dosrules {

// The scans of names a word at a time take eight bytes as one word whose
// lowest byte is the first, whatever the host's byte order: load_word and
// store_word move count (at most eight) bytes so.
inline uint64_t load_word(const char* bytes, std::size_t count = 8) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, count);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}
inline void store_word(char* bytes, uint64_t word, std::size_t count = 8) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(bytes, &word, count);
}

// The bytes of word equal to c, each marked with its top bit (80h).
inline uint64_t bytes_equal(uint64_t word, char c) {
  constexpr uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = word ^ (0x0101010101010101ULL * static_cast<unsigned char>(c));
  return ~(((x & kLowBits) + kLowBits) | x) & ~kLowBits;
}

// A name of at most 12 bytes as two words, zero past its end: head its
// first eight bytes, tail the rest. A name of eight bytes or more is read
// as two fixed loads (the second its last eight bytes, shifted down), so
// that no copy of a variable length is made.
inline void name_words(std::string_view name, uint64_t& head, uint64_t& tail) {
  const std::size_t n = name.size();
  head = 0;
  tail = 0;
  if (n >= 8) {
    head = load_word(name.data());
    if (n > 8) tail = load_word(name.data() + n - 8) >> (8 * (16 - n));
  } else {
    head = load_word(name.data(), n);
  }
}

}  // namespace kormix::dosrules
