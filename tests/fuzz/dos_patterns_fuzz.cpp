// The MS-DOS name and pattern functions on arbitrary components: DOS names
// are fixed points, the lower-case spelling of a new file finds its way back
// to the same DOS name, and matching is exactly '?' or an equal byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dosrules/dos_names.h"
#include "platform/dos_patterns.h"

using namespace kormix::dosrules;
using namespace kormix::platform;

namespace {

void require(bool condition, const char* what, std::string_view a, std::string_view b = {}) {
  if (condition) return;
  std::fprintf(stderr, "dos names: %s for \"%.*s\" / \"%.*s\"\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

bool matches_by_hand(const DosTemplate& pattern, const DosTemplate& name) {
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  return true;
}

void check_name(std::string_view host) {
  std::optional<std::string> dos = dos_name_of(host);
  if (!dos) return;
  require(!dos->empty() && dos->size() <= 12, "a DOS name of bad length", host);
  for (unsigned char c : *dos) require(!(c >= 'a' && c <= 'z'), "a lower-case DOS name", host);
  std::optional<DosTemplate> t = template_of(*dos);
  require(t.has_value(), "a DOS name without a template", host, *dos);
  require(dos_name_of(*dos) == dos, "a DOS name that is not its own", host, *dos);
  require(name_text(*t) == *dos, "the template's text differs", host, *dos);
  // A file created under the lower-case form is found under the same name.
  std::string lower = lower_case_text(*t);
  require(dos_name_of(lower) == dos, "the lower-case spelling names another file", host, lower);
  // A name without wildcards is its own pattern and matches itself.
  std::optional<DosTemplate> p = pattern_template(*dos);
  require(p == t, "pattern and name templates differ", host, *dos);
  require(template_matches(*p, *t), "a name does not match itself", host);
  require(template_matches(*pattern_template("*.*"), *t), "*.* misses a name", host);
  require(template_matches(*pattern_template("????????.???"), *t), "????????.??? misses a name", host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A pattern and a host name, split at the first '/' (which neither holds).
  std::size_t split = input.find('/');
  std::string_view pattern = input.substr(0, split);
  std::string_view host = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  check_name(pattern);
  check_name(host);
  std::optional<DosTemplate> p = pattern_template(pattern);
  require(has_wildcard(pattern) == (pattern.find_first_of("*?") != std::string_view::npos), "has_wildcard wrong",
          pattern);
  if (!p) return 0;
  if (std::optional<std::string> dos = dos_name_of(host)) {
    DosTemplate t = *template_of(*dos);
    require(template_matches(*p, t) == matches_by_hand(*p, t), "matching is not byte by byte", pattern, host);
  }
  // A '*' fills the rest of its part: "A*" is "A???????".
  std::size_t star = pattern.find('*');
  if (star != std::string_view::npos) {
    std::size_t dot = pattern.find('.');
    bool in_name = dot == std::string_view::npos || star < dot;
    std::size_t from = in_name ? star : 8 + (star - dot - 1);
    std::size_t to = in_name ? 8 : 11;
    if (from < to)
      for (std::size_t i = from; i < to; ++i) require((*p)[i] == '?', "'*' did not fill its part", pattern);
  }
  return 0;
}
