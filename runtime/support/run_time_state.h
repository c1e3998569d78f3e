// The run-time support's own state for one run: the string space, the pool
// of temporaries and the saved system settings. Only runtime/support uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/dos_services.h"
#include "runtime/support/program.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"
#include "runtime/support/strings.h"

namespace kormix::runtime::detail {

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

inline constexpr std::size_t kTemporaryCount = 20;

struct SavedSettings {
  bool break_saved = false;
  bool break_checking = false;
  bool handler_saved = false;
  platform::CriticalErrorHandler handler = nullptr;
};

struct State {
  State(platform::DosServices& services, RunTimeOptions run_options)
      : dos(services), options(run_options), space(run_options.string_space_size) {}

  platform::DosServices& dos;
  RunTimeOptions options;
  ErrorState errors;
  StringSpace space;
  std::array<StringDescriptor, kTemporaryCount> temporaries;
  std::array<bool, kTemporaryCount> temporary_in_use{};
  SavedSettings saved;
  const ModuleHeader* module = nullptr;
};

// The state of the active RunTimeScope; aborts when there is none.
State& state();
// Whether a RunTimeScope is active.
bool active();

// Puts back the settings that were saved, break checking first, then the
// critical-error handler; each only once.
void restore_settings();

// Keeps the recorded ErrorLocation while the end of a run closes channels:
// services entered meanwhile count as nested.
class HoldLocation {
 public:
  HoldLocation() { ++state().errors.service_depth; }
  ~HoldLocation() { --state().errors.service_depth; }
  HoldLocation(const HoldLocation&) = delete;
  HoldLocation& operator=(const HoldLocation&) = delete;
};

}  // namespace kormix::runtime::detail
