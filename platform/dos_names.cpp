#include "platform/dos_names.h"

#include <cstring>

namespace kormix::platform {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The component rules shared by DOS components and host names; wildcards
// are refused here (patterns have their own builder).
std::optional<DosTemplate> build_template(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.front() == '.') return std::nullopt;
  DosTemplate t;
  t.fill(' ');
  std::size_t name_len = 0;
  std::size_t ext_len = 0;
  bool in_extension = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (in_extension) return std::nullopt;
      in_extension = true;
      continue;
    }
    if (!is_name_byte(c) || c == '*' || c == '?') return std::nullopt;
    if (!in_extension && name_len == 8) in_extension = true;  // the ninth byte starts the extension
    if (in_extension) {
      if (ext_len < 3) t[8 + ext_len] = upper(ch);
      ++ext_len;
    } else {
      t[name_len++] = upper(ch);
    }
  }
  return t;
}

std::string text_of(const DosTemplate& t, char (*convert)(char)) {
  std::string out;
  std::size_t name_end = 8;
  while (name_end > 0 && t[name_end - 1] == ' ') --name_end;
  std::size_t ext_end = 11;
  while (ext_end > 8 && t[ext_end - 1] == ' ') --ext_end;
  for (std::size_t i = 0; i < name_end; ++i) out.push_back(convert(t[i]));
  if (ext_end > 8) {
    out.push_back('.');
    for (std::size_t i = 8; i < ext_end; ++i) out.push_back(convert(t[i]));
  }
  return out;
}

char same(char c) { return c; }

}  // namespace

bool is_name_byte(unsigned char c) {
  return c >= 0x20 && std::strchr("\"+,:;<=>[]|\\/", c) == nullptr;
}

std::optional<DosTemplate> template_of(std::string_view component) { return build_template(component); }

std::optional<std::string> dos_name_of(std::string_view host_name) {
  auto t = build_template(host_name);
  if (!t) return std::nullopt;
  return text_of(*t, same);
}

std::string name_text(const DosTemplate& t) { return text_of(t, same); }
std::string lower_case_text(const DosTemplate& t) { return text_of(t, lower); }

}  // namespace kormix::platform
