/*
 * Turns the bytes of a stored attribute value into one attribute byte. parse_dos_attrib sets aside
 * one trailing NUL and looks for another: with none left the value is bare hex text for parse_hex,
 * otherwise parse_blob reads it. A failure of either comes out as 0, the same answer as a value
 * with no attribute set.
 */
#include "platform/dos_attributes.h"

#include <cstddef>
#include <optional>

namespace kormix::platform {

namespace {

std::optional<uint32_t> parse_hex(std::span<const uint8_t> text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  // Eight digits at most, so value cannot overflow its 32 bits.
  if (text.size() > 2 + 8) return std::nullopt;
  uint32_t value = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    uint8_t c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

uint32_t le16(std::span<const uint8_t> v, std::size_t at) { return v[at] | (v[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> v, std::size_t at) {
  return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (static_cast<uint32_t>(v[at + 3]) << 24);
}

// Samba's NDR blob: the NUL-ended hex text padded to an even length, the
// 16-bit version and the union level (equal to it) padded to a multiple of
// four, then the body of that version.
uint8_t parse_blob(std::span<const uint8_t> value) {
  std::size_t text_end = 0;
  while (text_end < value.size() && value[text_end] != 0) ++text_end;
  if (text_end == value.size()) return 0;
  std::size_t at = text_end + 1;
  // Rounds up to even: "0x22" and its NUL end at 5, so the version starts at 6.
  at = (at + 1) & ~std::size_t{1};
  if (at + 4 > value.size()) return 0;
  uint32_t version = le16(value, at);
  uint32_t level = le16(value, at + 2);
  if (version < 1 || version > 5 || level != version) return 0;
  if (version >= 4 && text_end != 0) return 0;
  // From 6, past version and level to 10, then up to 12 for the body; with an empty text, 2 leads
  // to 8.
  at = (at + 4 + 3) & ~std::size_t{3};
  if (version == 1) {
    if (at + 4 > value.size()) return 0;
    return static_cast<uint8_t>(le32(value, at));
  }
  if (at + 8 > value.size()) return 0;
  uint32_t valid_flags = le32(value, at);
  uint32_t attrib = le32(value, at + 4);
  // From version 3 on, attrib counts only when bit 0 of valid_flags is set.
  if (version >= 3 && (valid_flags & 0x01) == 0) return 0;
  return static_cast<uint8_t>(attrib);
}

}  // namespace

uint8_t parse_dos_attrib(std::span<const uint8_t> value) {
  std::span<const uint8_t> text = value;
  if (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
  bool nul_inside = false;
  for (uint8_t b : text) nul_inside = nul_inside || b == 0;
  if (!nul_inside) {
    auto hex = parse_hex(text);
    if (!hex) return 0;
    return static_cast<uint8_t>(*hex);
  }
  // Passed untrimmed, since the last zero may belong to the blob's final field.
  return parse_blob(value);
}

}  // namespace kormix::platform
