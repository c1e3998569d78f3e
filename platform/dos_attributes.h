// DOS attributes of host entries.
#pragma once

#include <cstdint>
#include <span>

namespace kormix::platform {

// The attribute byte held in a user.DOSATTRIB value as Samba and Wine write
// it: a bare hex text ("0x22", with or without a trailing NUL), or Samba's
// binary blob of versions 1 to 5. 0 for a malformed value.
uint8_t parse_dos_attrib(std::span<const uint8_t> value);

}  // namespace kormix::platform
