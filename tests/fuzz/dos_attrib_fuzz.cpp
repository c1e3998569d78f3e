// The user.DOSATTRIB parser on arbitrary bytes, and on values built from the
// input the way Samba and Wine write them: a bare hex text, and Samba's blob
// of versions 1 to 5.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/dos_attributes.h"

using kormix::platform::parse_dos_attrib;

namespace {

void require(bool condition, const char* what, const std::vector<uint8_t>& value) {
  if (condition) return;
  std::fprintf(stderr, "dos attributes: %s for", what);
  for (uint8_t b : value) std::fprintf(stderr, " %02x", b);
  std::fprintf(stderr, "\n");
  std::abort();
}

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Whatever the bytes, the parser stays inside them (the sanitizers watch).
  std::vector<uint8_t> raw(data, data + size);
  parse_dos_attrib(raw);
  if (size < 4) return 0;

  uint8_t attribute = data[0];
  uint32_t version = 1 + data[1] % 5;
  bool valid = (data[2] & 1) != 0;
  bool with_nul = (data[2] & 2) != 0;
  bool upper = (data[2] & 4) != 0;

  // "0x22": the bare text, with or without its NUL.
  char text[8];
  std::snprintf(text, sizeof text, upper ? "0x%X" : "0x%x", attribute);
  std::vector<uint8_t> bare(text, text + std::strlen(text));
  if (with_nul) bare.push_back(0);
  require(parse_dos_attrib(bare) == attribute, "a bare hex text read wrong", bare);

  // The blob: the NUL-ended text (empty from version 4 on) padded to an even
  // length, version and level, padded to a multiple of four, then the body.
  std::vector<uint8_t> blob;
  if (version < 4) blob.assign(text, text + std::strlen(text));
  blob.push_back(0);
  if (blob.size() % 2) blob.push_back(0);
  put16(blob, version);
  put16(blob, version);
  while (blob.size() % 4) blob.push_back(0);
  if (version == 1) {
    put32(blob, attribute);
  } else {
    put32(blob, valid ? 0x01 : 0x00);
    put32(blob, attribute);
    for (std::size_t i = 4; i < size && i < 40; ++i) blob.push_back(data[i]);  // later fields
  }
  uint8_t expected = (version >= 3 && !valid) ? 0 : attribute;
  require(parse_dos_attrib(blob) == expected, "a Samba blob read wrong", blob);
  return 0;
}
