// canonicalise on arbitrary names: it never overruns, and whatever it
// accepts is a canonical name that canonicalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dosrules/dos_names.h"
#include "runtime/files/file_names.h"

using kormix::runtime::CanonicalName;
using kormix::runtime::DriveQueries;

namespace {

void require(bool condition, const char* what, const std::string& name) {
  if (condition) return;
  std::fprintf(stderr, "canonicalise: %s for \"%s\"\n", what, name.c_str());
  std::abort();
}

// The current directories the first input byte chooses from; the last one
// stands for a drive whose 47h fails.
const std::vector<std::optional<std::string>> kDirectories = {
    "", "SUB", "A\\B\\C", "LONGNAME.EXT\\DIR12345.678\\X", "DIR12345\\DIR12345\\DIR12345\\DIR12345\\DIR12345\\DIR12345\\DIR12345",
    std::nullopt};

uint16_t run(const std::string& name, const DriveQueries& drives, CanonicalName& out) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  return kormix::runtime::canonicalise(bytes, drives, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::optional<std::string>& directory = kDirectories[data[0] % kDirectories.size()];
  DriveQueries drives{[] { return uint8_t{2}; }, [&](uint8_t) { return directory; }};
  std::string name(reinterpret_cast<const char*>(data + 1), size - 1);

  // The drive letter is not validated; a NUL there would end the text at
  // once. Lines of a list never hold a NUL (the reader drops them).
  if (name.size() >= 2 && name[1] == ':' && name[0] == '\0') return 0;

  CanonicalName out;
  uint16_t code = run(name, drives, out);
  require(code == 0 || code == 64 || code == 68, "an error other than 64 and 68", name);
  if (code == 68) require(!directory, "68 with a readable current directory", name);
  if (code != 0) return 0;

  std::string text = out.str();
  require(out.length == text.size() + 1, "length is not the text's plus its zero byte", name);
  require(text.size() <= kormix::runtime::kMaxCanonicalLength, "longer than 129", name);
  require(text.size() >= 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/'), "no drive and root", name);
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    require(!(c >= 'a' && c <= 'z'), "a lower-case letter", name);
    if (i != 1 && i != 0) require(!kormix::dosrules::is_refused_byte(c), "a refused byte", name);
  }
  require(out.last_component >= 3 && out.last_component <= text.size(), "last component out of range", name);
  char before_last = text[out.last_component - 1];
  require(before_last == '\\' || before_last == '/', "last component not after a separator", name);

  // Each component: no "." or "..", a name of at most 8 and an extension of
  // at most 3, at most one period.
  std::size_t start = 3;
  for (std::size_t i = 3; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\\' && text[i] != '/') continue;
    std::string component = text.substr(start, i - start);
    bool last = i == text.size();
    require(component != "." && component != "..", "a . or .. left in", name);
    std::size_t dot = component.find('.');
    if (dot == std::string::npos) {
      require(component.size() <= 8, "a name part of more than 8", name);
    } else {
      require(dot <= 8, "a name part of more than 8", name);
      require(component.find('.', dot + 1) == std::string::npos, "two periods", name);
      require(component.size() - dot - 1 <= 3, "an extension of more than 3", name);
    }
    if (last) {
      bool wild = component.find_first_of("*?") != std::string::npos;
      // A wildcard in the part of an extension that is cut off is still
      // reported: the name as typed holds one.
      if (wild) require(out.wildcard, "a wildcard not reported", name);
      if (out.wildcard) require(name.find_first_of("*?") != std::string::npos, "a wildcard reported", name);
      require(out.extension == (dot != std::string::npos), "extension report wrong", name);
      require(start == out.last_component, "last component position wrong", name);
    }
    start = i + 1;
  }

  // Canonical names are fixed points, and case does not matter.
  CanonicalName again;
  require(run(text, drives, again) == 0 && again.str() == text, "not a fixed point", name);
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  CanonicalName upper_out;
  require(run(upper, drives, upper_out) == 0 && upper_out.str() == text, "case changes the result", name);
  return 0;
}
