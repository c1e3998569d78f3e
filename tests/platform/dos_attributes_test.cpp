/*
 * Feeds parse_dos_attrib byte strings in two forms, bare hex text and the binary blobs that Samba
 * stores, and compares the attribute byte it returns. The helpers build a blob from its text,
 * version, level and body words. Input that cannot be used gives 0 rather than an error. A last
 * loop cuts one blob at every length.
 */
#include "platform/dos_attributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kormix::platform {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Low byte first, whatever the byte order of the machine running the test.
void le16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// Samba's layout: hex text and NUL padded to an even length, version and
// level padded to a multiple of four, then the body.
Bytes blob(const std::string& hex, uint16_t version, uint16_t level, std::vector<uint32_t> body) {
  // With "0x22" the text and NUL take 5 bytes, padded to 6; version and level end at 10, padded to
  // 12, where the body starts.
  Bytes b = text(hex);
  b.push_back(0);
  while (b.size() % 2) b.push_back(0);
  le16(b, version);
  le16(b, level);
  while (b.size() % 4) b.push_back(0);
  for (uint32_t w : body) le32(b, w);
  return b;
}

TEST(DosAttrib, HexTextAndSambaBlobs) {
  struct Case {
    const char* what;
    Bytes value;
    uint8_t expected;
  };
  // Version 1 takes its attributes from the first body word and version 2 from the second.
  // Versions 3 to 5 also use the second, but only if bit 0 of the first is set: 0x0F passes, 0x08
  // does not.
  const Case cases[] = {
      {"text", text("0x22"), 0x22},
      {"text with NUL", text(std::string("0x22") + '\0'), 0x22},
      {"text upper", text("0X6"), 0x06},
      {"text hidden", text("0x2"), 0x02},
      {"text garbage", text("0xZZ"), 0},
      {"no 0x", text("22"), 0},
      {"bare 0x", text("0x"), 0},
      {"empty", Bytes{}, 0},
      {"v1", blob("0x22", 1, 1, {0x06, 0, 0, 0}), 0x06},
      {"v1 odd text", blob("0x2", 1, 1, {0x02, 0}), 0x02},
      {"v2", blob("0x20", 2, 2, {0x00, 0x04, 0, 0}), 0x04},
      {"v3 valid", blob("0x22", 3, 3, {0x01, 0x22, 0}), 0x22},
      {"v3 not valid", blob("0x22", 3, 3, {0x00, 0x22, 0}), 0},
      {"v4", blob("", 4, 4, {0x01, 0x02, 0, 0}), 0x02},
      {"v4 not valid", blob("", 4, 4, {0x08, 0x02, 0, 0}), 0},
      {"v5", blob("", 5, 5, {0x0F, 0x06, 0, 0}), 0x06},
      {"v4 with text", blob("0x2", 4, 4, {0x01, 0x02}), 0},
      {"level differs", blob("0x22", 3, 2, {0x01, 0x22}), 0},
      {"version 6", blob("", 6, 6, {0x01, 0x22}), 0},
      {"version 0", blob("", 0, 0, {0x01, 0x22}), 0},
      {"v2 cut short", blob("0x20", 2, 2, {0x01}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_dos_attrib(c.value), c.expected);
  }
  // The whole blob is 16 bytes. Three bytes read as "0x2", four or five as "0x22" with or without
  // its NUL; from six on, a second NUL ends the text reading.
  Bytes cut = blob("0x22", 1, 1, {0x06});
  for (std::size_t n = 0; n < cut.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes part(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(n));
    // The first bytes of a blob read as the text form they begin with.
    uint8_t expected = n == 3 ? 0x02 : (n == 4 || n == 5) ? 0x22 : 0;
    EXPECT_EQ(parse_dos_attrib(part), expected);
  }
}

}  // namespace
}  // namespace kormix::platform
