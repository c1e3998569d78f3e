#include "dosrules/dos_names.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace kormix::dosrules {

namespace {

// The bytes that may stand in a template: name bytes less the wildcards.
bool is_template_byte(unsigned char c) { return is_name_byte(c) && c != '*' && c != '?'; }

// Each byte as a template holds it: its upper case, or one of two marks
// that no template byte is (both are control bytes, refused in names).
constexpr char kRefusedByte = 0;
constexpr char kPeriodByte = 1;
char template_byte(char c) {
  return c == '.' ? kPeriodByte : is_template_byte(static_cast<unsigned char>(c)) ? upper_case(c) : kRefusedByte;
}

// The component rules of DOS components and host names; wildcards are
// refused here (patterns have their own builder). The 8 + 3 cut of
// ComponentShape written out as two loops, since it runs for every name and
// every host entry: the name part takes up to eight bytes, a ninth byte that
// is not a period starts the extension, the extension keeps three bytes and
// refuses a period.
std::optional<DosTemplate> build_template(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.front() == '.') return std::nullopt;
  DosTemplate t;
  t.fill(' ');
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t n = 0;
  for (; p != end && n < 8; ++p, ++n) {
    const char c = template_byte(*p);
    if (c == kPeriodByte) break;
    if (c == kRefusedByte) return std::nullopt;
    t[n] = c;
  }
  if (p == end) return t;
  if (*p == '.') ++p;
  for (n = 8; p != end; ++p) {
    const char c = template_byte(*p);
    if (c == kPeriodByte || c == kRefusedByte) return std::nullopt;
    if (n < 11) t[n++] = c;
  }
  return t;
}

// Copies the parts without their blanks into text; at most 12 bytes.
template <bool kLower>
std::size_t write_text(const DosTemplate& t, char* text) {
  std::size_t name_end = 8;
  while (name_end > 0 && t[name_end - 1] == ' ') --name_end;
  std::size_t ext_end = 11;
  while (ext_end > 8 && t[ext_end - 1] == ' ') --ext_end;
  std::memcpy(text, t.data(), 8);
  std::size_t n = name_end;
  if (ext_end > 8) {
    text[n++] = '.';
    std::memcpy(text + n, t.data() + 8, 3);
    n += ext_end - 8;
  }
  if constexpr (kLower) {
    for (std::size_t i = 0; i < n; ++i) text[i] = lower_case(text[i]);
  }
  return n;
}

// In place, zero past the text as DosNameText promises.
template <bool kLower>
std::string_view text_into(const DosTemplate& t, DosNameText& out) {
  out.size = write_text<kLower>(t, out.bytes.data());
  std::fill(out.bytes.begin() + static_cast<std::ptrdiff_t>(out.size), out.bytes.end(), '\0');
  return out.view();
}

// Short enough for the string to keep within its own buffer.
template <bool kLower>
std::string text_of(const DosTemplate& t) {
  char text[12];
  return std::string(text, write_text<kLower>(t, text));
}

constexpr std::size_t kNameBytes = 8;
constexpr std::size_t kExtensionBytes = 3;

// The bytes of a plain host name: all those of a template but the blank.
bool is_plain_byte(char c) { return c == '.' || (c != ' ' && is_template_byte(static_cast<unsigned char>(c))); }

}  // namespace



std::pair<std::size_t, std::size_t> ComponentShape::fill_part() {
  if (part_closed_) return {0, 0};
  if (!in_extension_ && name_length_ == kNameBytes) in_extension_ = true;
  part_closed_ = true;
  if (!in_extension_) {
    std::pair<std::size_t, std::size_t> places{name_length_, kNameBytes};
    name_length_ = kNameBytes;
    return places;
  }
  std::pair<std::size_t, std::size_t> places{kNameBytes + extension_length_, kNameBytes + kExtensionBytes};
  extension_length_ = kExtensionBytes;
  return places;
}


std::optional<DosTemplate> template_of(std::string_view component) { return build_template(component); }

std::optional<std::string> dos_name_of(std::string_view host_name) {
  DosNameText text;
  if (!dos_name_into(host_name, text)) return std::nullopt;
  return std::string(text.view());
}

bool plain_dos_name(std::string_view host_name, DosNameText& out, uint16_t& lowered) {
  const std::size_t n = host_name.size();
  if (n == 0 || n > out.bytes.size()) return false;
  bool plain = true;
  for (const char c : host_name) plain &= is_plain_byte(c);
  if (!plain) return false;
  const std::size_t period = host_name.find('.');
  if (period == std::string_view::npos) {
    if (n > kNameBytes) return false;
  } else {
    const std::size_t extension = n - period - 1;
    if (host_name.find('.', period + 1) != std::string_view::npos || period < 1 || period > kNameBytes ||
        extension < 1 || extension > kExtensionBytes) {
      return false;
    }
  }
  out.bytes.fill('\0');
  lowered = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = host_name[i];
    if (c >= 'a' && c <= 'z') lowered = static_cast<uint16_t>(lowered | 1u << i);
    out.bytes[i] = upper_case(c);
  }
  out.size = n;
  return true;
}

bool dos_name_into(std::string_view host_name, DosNameText& out) {
  // Most host names already have the 8 + 3 shape, without blanks: their DOS
  // name is their upper-case spelling, with no template built and read back.
  uint16_t lowered = 0;
  if (plain_dos_name(host_name, out, lowered)) return true;
  auto t = build_template(host_name);
  if (!t) return false;
  text_into<false>(*t, out);
  return true;
}

bool same_upper_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper_case(x) == upper_case(y); });
}

std::string name_text(const DosTemplate& t) { return text_of<false>(t); }
std::string lower_case_text(const DosTemplate& t) { return text_of<true>(t); }
std::string_view name_text_into(const DosTemplate& t, DosNameText& out) { return text_into<false>(t, out); }
std::string_view lower_case_text_into(const DosTemplate& t, DosNameText& out) { return text_into<true>(t, out); }

}  // namespace kormix::dosrules
