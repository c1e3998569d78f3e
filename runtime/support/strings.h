// Strings of the run-time layer: descriptors, the string space, temporaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/support/run_errors.h"
#include "runtime/support/string_space.h"

namespace kormix::runtime {

inline constexpr uint16_t kMaxStringLength = 32767;

// A descriptor over fixed text, such as "Files.lst".
class StringConstant : public StringDescriptor {
 public:
  explicit StringConstant(std::string_view text);
};

std::span<const uint8_t> bytes(const StringDescriptor& s);
std::string_view view(const StringDescriptor& s);

// The one empty string every empty value shares; not a temporary.
StringDescriptor& shared_empty_string();

// A TempString is a descriptor of the pool of 20.
bool is_temporary(const StringDescriptor& s);
// A new temporary of length bytes (text uninitialised; length 0 gives the
// shared empty string). Raises 16 when all 20 are in use, 14 when the space
// has no room even after compaction or length exceeds kMaxStringLength.
// Making a text may compact the space: every descriptor's text pointer is
// mended, but a pointer kept from before the call is stale.
StringDescriptor& make_temporary(uint16_t length);
// A new temporary holding a copy of text (the shared empty string for none).
StringDescriptor& make_temporary(std::span<const uint8_t> text);
// Gives a temporary's text and descriptor back; anything else is left alone.
void release_temporary(StringDescriptor& s);
// Releases every temporary in use (the raise abandons what a service made).
void release_all_temporaries();

// The destination takes over a temporary source; other sources are copied
// first. The destination's old text is released.
void assign_string(StringDescriptor& source, StringDescriptor& destination,
                   CallSite site = CallSite::current());
// Byte-for-byte equality; releases operands that are temporaries.
bool strings_equal(StringDescriptor& a, StringDescriptor& b, CallSite site = CallSite::current());
// The normalised command tail: a temporary, or the shared empty string.
StringDescriptor& command_tail(CallSite site = CallSite::current());

// Sets a program variable to the empty string, releasing its text.
void clear_string(StringDescriptor& variable);

}  // namespace kormix::runtime
