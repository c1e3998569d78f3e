// File name canonicalisation.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/support/strings.h"

namespace kormix::runtime {

inline constexpr std::size_t kMaxCanonicalLength = 129;

// The scratch area's contents after canonicalise_name.
struct CanonicalName {
  std::array<char, kMaxCanonicalLength + 1> text{};  // ended by 00h
  uint16_t length = 0;              // including the 00h byte
  bool wildcard = false;            // the last component holds '*' or '?'
  bool extension = false;           // the last component has an extension
  uint16_t last_component = 0;      // where the last component begins

  std::string str() const { return std::string(text.data()); }
  std::string_view view() const { return text.data(); }
};

// Sets text to name, in the storage text already has when it is large
// enough. A name never lies in the string it is copied to, which spares
// the general road of std::string::assign.
inline void set_text(std::string& text, std::string_view name) {
  text.resize(name.size());
  if (!name.empty()) std::memcpy(text.data(), name.data(), name.size());
}

// What canonicalisation needs from below: the current drive (0 = A) and the
// current directory of a drive (1 = A), or nothing when it cannot be read.
// The pure rules take them as functions, so that a test can answer them;
// canonicalise_name asks the DOS services directly.
struct DriveQueries {
  std::function<uint8_t()> current_drive;
  std::function<std::optional<std::string>(uint8_t drive)> current_directory;
};

// The pure rules: fills out, or returns the run-time error (64, 68) without
// raising it and leaves out as a fresh CanonicalName.
uint16_t canonicalise(std::span<const uint8_t> name, const DriveQueries& drives, CanonicalName& out);

// The layer's scratch area, shared by open_channel and delete_matching.
CanonicalName& canonical_scratch();
// Canonicalises name into the scratch area through the DOS services (19h,
// 47h). Raises 64 "Bad file name" or 68 "Device unavailable".
CanonicalName& canonicalise_name(const StringDescriptor& name);

}  // namespace kormix::runtime
