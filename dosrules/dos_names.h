// The DOS naming rules the run-time and the platform layer share: the bytes
// a name may hold, the upper case of a byte, the 8 + 3 cut of a component,
// the 11-byte template of a component and the DOS name of a host entry.
// Pure functions; they touch no disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kormix::dosrules {

// These run for every byte of every name and host entry: inline.

// The bytes DOS refuses in a name component: control bytes (below 20h) and
// the eleven of " + , : ; < = > [ ] |.
inline bool is_refused_byte(unsigned char c) {
  static constexpr std::array<bool, 256> kRefused = [] {
    std::array<bool, 256> refused{};
    for (int b = 0; b < 0x20; ++b) refused[b] = true;
    for (char b : std::string_view("\"+,:;<=>[]|")) refused[static_cast<unsigned char>(b)] = true;
    return refused;
  }();
  return kRefused[c];
}
// a-z upper-cased; every other byte, those of 80h and above too, unchanged.
inline char upper_case(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// A-Z lower-cased, every other byte unchanged: the spelling new host
// entries get.
inline char lower_case(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The 8 + 3 shape of one component, fed a byte at a time: a name part of at
// most eight bytes whose ninth byte starts the extension, a period that
// starts the extension (a second one is refused), an extension that keeps
// three bytes and drops the rest. The canonicaliser, the DOS names of host
// entries and the pattern templates all cut names by this one rule.
class ComponentShape {
 public:
  // Where a byte other than a period goes in the 11-byte template (0-7 the
  // name, 8-10 the extension); nothing when it is dropped. Inline: it runs
  // once for every byte of every name.
  std::optional<std::size_t> place() {
    if (part_closed_) return std::nullopt;
    if (!in_extension_) {
      if (name_length_ < 8) return name_length_++;
      in_extension_ = true;  // the ninth byte of a name part starts the extension
    }
    if (extension_length_ < 3) return 8 + extension_length_++;
    return std::nullopt;
  }
  // A period: false when the component already has its extension.
  bool period() {
    if (in_extension_) return false;
    in_extension_ = true;
    part_closed_ = false;
    return true;
  }
  // A pattern's '*': the places of the rest of the current part (after the
  // ninth-byte rule), from which on that part takes no byte more.
  std::pair<std::size_t, std::size_t> fill_part();
  bool in_extension() const { return in_extension_; }

 private:
  std::size_t name_length_ = 0;
  std::size_t extension_length_ = 0;
  bool in_extension_ = false;
  bool part_closed_ = false;
};

// A component as DOS stores it: name (8 bytes) and extension (3 bytes),
// blank-padded, so trailing blanks of either part are not significant.
using DosTemplate = std::array<char, 11>;

// The template of a DOS component ("EMPTY.TXT", "A B"), without wildcards.
// Null when the component names nothing: empty, a leading blank, a leading
// '.', a second '.', a control byte, a wildcard, a separator or one of the
// bytes DOS refuses in names ("+,:;<=>[]|). A name part of more than eight
// bytes continues as the extension; an extension is cut to three bytes.
std::optional<DosTemplate> template_of(std::string_view component);

// The DOS name of a host entry: upper-cased a-z, bytes of 80h and above
// unchanged, the ninth byte of a long name part starting the extension, the
// extension cut to three. Null when DOS can neither name nor find the entry
// ("my.file.txt", ".profile", a leading blank, a comma or a control byte).
std::optional<std::string> dos_name_of(std::string_view host_name);

// A DOS name held in place: at most 12 bytes, "NAME.EXT", zero past its
// size (so that the bytes serve as a fixed key).
struct DosNameText {
  std::array<char, 12> bytes{};
  std::size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};
// dos_name_of without an allocation, for the directory scans that name
// every host entry: false where dos_name_of is null.
bool dos_name_into(std::string_view host_name, DosNameText& out);
// dos_name_into for a host name already in the 8 + 3 shape without blanks,
// as most are: its DOS name is its upper-case spelling, and lowered gets bit
// i set for each byte i that was a lower-case letter. False for any other
// host name, whatever its DOS name; out is then undefined.
bool plain_dos_name(std::string_view host_name, DosNameText& out, uint16_t& lowered);

// "NAME.EXT" as DOS reports a template (no period without an extension).
std::string name_text(const DosTemplate& t);
// The same with a-z lower-cased: the spelling new host entries get.
std::string lower_case_text(const DosTemplate& t);
// The two held in place, for the lookups that only compare them.
std::string_view name_text_into(const DosTemplate& t, DosNameText& out);
std::string_view lower_case_text_into(const DosTemplate& t, DosNameText& out);

// Whether a byte may stand in a DOS name component (wildcards aside): not
// refused and not a separator.
inline bool is_name_byte(unsigned char c) { return !is_refused_byte(c) && c != '\\' && c != '/'; }

// Whether a and b are the same bytes once upper-cased, as DOS compares names.
bool same_upper_case(std::string_view a, std::string_view b);

}  // namespace kormix::dosrules
