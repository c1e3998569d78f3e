/*
 * Makes, compares, assigns and releases the strings of a running program. A new text starts in a
 * pool temporary backed by the string space; assignment then moves that block to the destination,
 * while comparison uses up its operands. Both work on the pool and space held in the current run's
 * state, so a text pointer has to be read again after anything that allocates. Empty strings take
 * neither a descriptor nor a block.
 */
#include "runtime/support/strings.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "dosrules/dos_names.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

namespace {

using detail::state;

constexpr uint8_t kBlank = 0x20;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kNul = 0x00;
constexpr std::size_t kScratchSize = 129;

}  // namespace

StringConstant::StringConstant(std::string_view text) {
  // The cut comes before the narrowing: 65536 characters give 32767, where the cast alone would
  // give 0.
  length = static_cast<uint16_t>(std::min<std::size_t>(text.size(), kMaxStringLength));
  // The characters are not copied, so the text behind the view must outlive the constant.
  this->text = length == 0 ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
}

std::span<const uint8_t> bytes(const StringDescriptor& s) {
  if (s.length == 0) return {};
  return {s.text, s.length};
}

std::string_view view(const StringDescriptor& s) {
  if (s.length == 0) return {};
  return {reinterpret_cast<const char*>(s.text), s.length};
}

StringDescriptor& shared_empty_string() {
  static StringDescriptor empty;
  return empty;
}

bool is_temporary(const StringDescriptor& s) { return in_run() && state().temporaries.holds(s); }

StringDescriptor& make_temporary(uint16_t length) {
  if (length == 0) return shared_empty_string();
  detail::State& st = state();
  StringDescriptor* temp = st.temporaries.free_descriptor();
  if (temp == nullptr) raise_error(error::kStringFormulaTooComplex);
  if (length > kMaxStringLength) raise_error(error::kOutOfStringSpace);
  uint8_t* text = st.space.allocate(length, *temp);
  if (text == nullptr) raise_error(error::kOutOfStringSpace);
  temp->text = text;
  temp->length = length;
  // Marked in use only now, so an allocation that raises leaves the descriptor free.
  st.temporaries.take(*temp);
  return *temp;
}

StringDescriptor& make_temporary(std::span<const uint8_t> text) {
  if (text.empty()) return shared_empty_string();
  // Checked at full width, since 65537 would narrow to a length of 1 below.
  if (text.size() > kMaxStringLength) raise_error(error::kOutOfStringSpace);
  if (state().space.holds(text.data())) {
    // The allocation may compact the space and move a source that lies in it.
    std::vector<uint8_t> staged(text.begin(), text.end());
    StringDescriptor& temp = make_temporary(static_cast<uint16_t>(staged.size()));
    std::memcpy(temp.text, staged.data(), staged.size());
    return temp;
  }
  StringDescriptor& temp = make_temporary(static_cast<uint16_t>(text.size()));
  std::memcpy(temp.text, text.data(), text.size());
  return temp;
}

void release_temporary(StringDescriptor& s) {
  if (!in_run()) return;
  detail::State& st = state();
  st.temporaries.release(s, st.space);
}

void release_all_temporaries() {
  if (!in_run()) return;
  detail::State& st = state();
  st.temporaries.release_all(st.space);
}

void assign_string(StringDescriptor& source, StringDescriptor& destination, CallSite site) {
  ServiceEntry entry(site);
  detail::State& st = state();
  StringDescriptor* temp = &source;
  if (!is_temporary(source)) {
    if (source.length == 0) {
      temp = &shared_empty_string();
    } else {
      // Allocate first, then copy: the allocation may move the source's text.
      temp = &make_temporary(source.length);
      std::memcpy(temp->text, source.text, source.length);
    }
  }
  // The old text goes only after the source has been copied, so assigning a variable to itself
  // keeps its value.
  clear_string(destination);
  if (temp->length == 0) {
    release_temporary(*temp);
    return;
  }
  st.space.transfer(*temp, destination);
  // The block already belongs to the destination, so only the descriptor returns to the pool.
  st.temporaries.give_back(*temp);
}

bool strings_equal(StringDescriptor& a, StringDescriptor& b, CallSite site) {
  ServiceEntry entry(site);
  bool equal = a.length == b.length &&
               (a.length == 0 || std::memcmp(a.text, b.text, a.length) == 0);
  release_temporary(a);
  // When both operands are the same temporary, this second release finds it no longer in use and
  // does nothing.
  release_temporary(b);
  return equal;
}

StringDescriptor& command_tail(CallSite site) {
  ServiceEntry entry(site);
  std::array<uint8_t, 127> area = dos().command_tail();
  std::array<uint8_t, kScratchSize> scratch{};
  std::size_t from = 0;
  while (from < area.size() && area[from] == kBlank) ++from;
  std::size_t length = 0;
  // At most 127 bytes are copied, so the scratch area cannot overflow. Two blanks, "/d x" and a
  // carriage return give "/D X": inner and trailing blanks stay.
  for (; from < area.size(); ++from) {
    uint8_t c = area[from];
    if (c == kCarriageReturn || c == kNul) break;
    scratch[length++] = static_cast<uint8_t>(dosrules::upper_case(static_cast<char>(c)));
  }
  return make_temporary(std::span<const uint8_t>(scratch.data(), length));
}

void clear_string(StringDescriptor& variable) {
  // Must run before the fields are reset, because the space finds the block through the
  // descriptor's text.
  if (in_run()) state().space.free(variable);
  variable.length = 0;
  variable.text = nullptr;
}

}  // namespace kormix::runtime
