// The rules that cut text input into lines, as pure functions of bytes.
// read_line applies them to a channel; a caller holding a copy of a list's
// bytes (the preview) applies them to its copy, so that both cut it alike.
#pragma once

#include <cstdint>

namespace kormix::runtime {

// What one byte does to the line being read.
enum class LineByte : uint8_t {
  Text,     // the byte is the line's
  Dropped,  // a NUL: not kept, and the byte before it stays the last one
  End,      // the CR that ends the line
};

// The line rules, a byte at a time: a CR ends the line unless an LF came
// right before it, when it is data; a NUL is dropped; every other byte is
// the line's. After the ending CR, an LF right behind it belongs to the
// ending. On disk, a 1Ah ends the text wherever it stands.
class LineRule {
 public:
  static constexpr uint8_t kCr = 0x0D;
  static constexpr uint8_t kLf = 0x0A;
  static constexpr uint8_t kEndOfText = 0x1A;

  // Inline: it runs for every byte of every line that is not plain.
  LineByte take(uint8_t byte) {
    if (byte == kCr && !after_lf_) return LineByte::End;
    if (byte == 0) return LineByte::Dropped;
    after_lf_ = byte == kLf;
    return LineByte::Text;
  }
  // Whether the last byte kept was an LF. Plain bytes (below) leave this
  // false, so they may be taken as a run after any other text byte.
  bool after_lf() const { return after_lf_; }
  // Whether next, read right after the ending CR, is part of the ending.
  static bool ending_continues(uint8_t next) { return next == kLf; }

 private:
  bool after_lf_ = false;
};

// The first byte from from on that the line rules or the end of disk text
// look at (CR, LF, NUL, 1Ah), or end; every byte before it is plain.
inline const uint8_t* end_of_plain_run(const uint8_t* from, const uint8_t* end) {
  while (from != end && *from != LineRule::kCr && *from != LineRule::kLf && *from != 0 &&
         *from != LineRule::kEndOfText) {
    ++from;
  }
  return from;
}

}  // namespace kormix::runtime
