#include "platform/dos_names.h"

#include <array>
#include <cstring>
#include <string_view>

namespace kormix::platform {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The bytes that may stand in a template: name bytes less the wildcards.
const std::array<bool, 256> kTemplateBytes = [] {
  std::array<bool, 256> allowed{};
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    allowed[b] = is_name_byte(c) && c != '*' && c != '?';
  }
  return allowed;
}();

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
  for (std::size_t n = 0; p != end && *p != '.' && n < 8; ++p, ++n) {
    if (!kTemplateBytes[static_cast<unsigned char>(*p)]) return std::nullopt;
    t[n] = upper_case(*p);
  }
  if (p == end) return t;
  if (*p == '.') ++p;
  for (std::size_t n = 8; p != end; ++p) {
    if (*p == '.' || !kTemplateBytes[static_cast<unsigned char>(*p)]) return std::nullopt;
    if (n < 11) t[n++] = upper_case(*p);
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
    for (std::size_t i = 0; i < n; ++i) text[i] = lower(text[i]);
  }
  return n;
}

// Short enough for the string to keep within its own buffer.
template <bool kLower>
std::string text_of(const DosTemplate& t) {
  char text[12];
  return std::string(text, write_text<kLower>(t, text));
}

constexpr std::size_t kNameBytes = 8;
constexpr std::size_t kExtensionBytes = 3;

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

bool dos_name_into(std::string_view host_name, DosNameText& out) {
  // Most host names already have the 8 + 3 shape, without blanks: their DOS
  // name is their upper-case spelling, with no template built and read back.
  if (std::size_t n = host_name.size(); n > 0 && n <= 12) {
    std::size_t period = std::string_view::npos;
    bool plain = true;
    for (std::size_t i = 0; i < n && plain; ++i) {
      const auto c = static_cast<unsigned char>(host_name[i]);
      if (c == '.') {
        plain = period == std::string_view::npos;
        period = i;
      } else {
        plain = kTemplateBytes[c] && c != ' ';
      }
    }
    if (plain && (period == std::string_view::npos ? n <= 8 : period >= 1 && period <= 8 && n - period - 1 >= 1 &&
                                                                 n - period - 1 <= 3)) {
      for (std::size_t i = 0; i < n; ++i) out.bytes[i] = upper_case(host_name[i]);
      out.size = n;
      return true;
    }
  }
  auto t = build_template(host_name);
  if (!t) return false;
  out.size = write_text<false>(*t, out.bytes.data());
  return true;
}

std::string name_text(const DosTemplate& t) { return text_of<false>(t); }
std::string lower_case_text(const DosTemplate& t) { return text_of<true>(t); }

}  // namespace kormix::platform
