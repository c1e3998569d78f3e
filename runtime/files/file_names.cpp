#include "runtime/files/file_names.h"

#include <cstring>
#include <string_view>

#include "dosrules/dos_names.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

namespace {

bool is_separator(uint8_t c) { return c == '\\' || c == '/'; }

// Each byte upper-cased, with the road it takes in the loop below. Nearly
// every byte of a name is plain: no separator, refused byte or period (the
// special roads), and no wildcard. One look at the table tells both.
enum class Road : uint8_t { Plain, Wildcard, Special };
struct ByteRoad {
  uint8_t upper;
  Road road;
};
const std::array<ByteRoad, 256> kRoads = [] {
  std::array<ByteRoad, 256> roads{};
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<uint8_t>(dosrules::upper_case(static_cast<char>(b)));
    const bool special = is_separator(c) || dosrules::is_refused_byte(c) || c == '.';
    roads[b] = {c, special ? Road::Special : (c == '*' || c == '?') ? Road::Wildcard : Road::Plain};
  }
  return roads;
}();

// Builds the text in place, as the scratch area is built: a write position
// that "." and ".." components move back.
class Builder {
 public:
  explicit Builder(CanonicalName& out) : out_(out) {}

  bool append(uint8_t c) {
    if (length_ >= kMaxCanonicalLength) return false;
    out_.text[length_++] = static_cast<char>(c);
    return true;
  }
  // The whole of text, or false (and nothing written) when it does not fit.
  bool append(std::string_view text) {
    if (text.size() > kMaxCanonicalLength - length_) return false;
    std::memcpy(out_.text.data() + length_, text.data(), text.size());
    length_ += text.size();
    return true;
  }
  uint16_t length() const { return static_cast<uint16_t>(length_); }
  char at(uint16_t i) const { return out_.text[i]; }
  void cut(uint16_t length) { length_ = length; }
  void finish() {
    out_.text[length_] = '\0';
    out_.length = static_cast<uint16_t>(length_ + 1);
  }

 private:
  CanonicalName& out_;
  // A full word: the position is compared and moved on for every byte.
  std::size_t length_ = 0;
};

// The state of the component being appended.
struct Component {
  uint16_t start = 0;       // where it begins in the text
  uint8_t dots = 0;         // a component that began with '.': how many dots
  bool dot_component = false;
  bool wildcard = false;
  dosrules::ComponentShape shape;

  void restart(uint16_t at) { *this = Component{}; start = at; }
  bool is_dot() const { return dot_component && dots == 1; }
  bool is_dot_dot() const { return dot_component && dots == 2; }
};

// Removes a finished "." or ".." component; false when ".." would climb above
// the root. The separator that ended the component is not written.
bool resolve_dots(Builder& text, Component& component, uint16_t root_end) {
  if (component.is_dot()) {
    text.cut(component.start);
    return true;
  }
  if (component.is_dot_dot()) {
    // The separator before ".." sits at start - 1; the root separator ends at root_end.
    if (component.start <= root_end) return false;
    uint16_t i = static_cast<uint16_t>(component.start - 1);
    while (i > root_end - 1 && !is_separator(static_cast<uint8_t>(text.at(static_cast<uint16_t>(i - 1))))) --i;
    text.cut(i);
    component.start = i;
    return true;
  }
  return true;
}

// Whether a current directory came back, and its text: the tests' queries
// answer with an optional, the DOS services with a DosResult.
bool readable(const std::optional<std::string>& directory) { return directory.has_value(); }
bool readable(const platform::DosResult<std::string>& directory) { return directory.ok(); }
std::string_view text_of(const std::optional<std::string>& directory) { return *directory; }
std::string_view text_of(const platform::DosResult<std::string>& directory) { return directory.value; }

// The rules over any drives that answer current_drive() and
// current_directory(drive). Only the text up to its 00h and the fields are
// written: nothing reads past the 00h.
template <class Drives>
uint16_t canonicalise_over(std::span<const uint8_t> name, Drives& drives, CanonicalName& out) {
  Builder text(out);
  std::size_t next = 0;
  uint8_t letter;
  if (name.size() >= 2 && name[1] == ':') {
    letter = static_cast<uint8_t>(dosrules::upper_case(static_cast<char>(name[0])));
    next = 2;
  } else {
    letter = static_cast<uint8_t>('A' + drives.current_drive());
  }
  text.append(letter);
  text.append(':');

  if (next >= name.size() || !is_separator(name[next])) {
    const auto directory = drives.current_directory(static_cast<uint8_t>(letter - 0x40));
    if (!readable(directory)) return error::kDeviceUnavailable;
    text.append('\\');
    if (!text.append(text_of(directory))) return error::kBadFileName;
    if (text.at(static_cast<uint16_t>(text.length() - 1)) != '\\' && !text.append('\\')) return error::kBadFileName;
  }

  // The root separator is the one right after the colon; ".." may not remove it.
  const uint16_t root_end = 3;
  Component component;
  component.restart(text.length());

  for (; next < name.size(); ++next) {
    const ByteRoad& byte = kRoads[name[next]];
    const uint8_t c = byte.upper;
    // A separator, a refused byte and a period each end their own road here.
    if (byte.road == Road::Special) {
      if (is_separator(c)) {
        if (component.dot_component) {
          if (!resolve_dots(text, component, root_end)) return error::kBadFileName;
          component.restart(text.length());
          continue;
        }
        if (!text.append(c)) return error::kBadFileName;
        component.restart(text.length());
        continue;
      }
      if (dosrules::is_refused_byte(c)) return error::kBadFileName;

      if (c == '.') {
        if (component.dot_component || component.start == text.length()) {
          // A component that begins with '.' can only be "." or "..".
          if (component.dots >= 2) return error::kBadFileName;
          component.dot_component = true;
          ++component.dots;
          if (!text.append(c)) return error::kBadFileName;
          continue;
        }
        if (!component.shape.period()) return error::kBadFileName;
        if (!text.append(c)) return error::kBadFileName;
        continue;
      }
    }
    if (component.dot_component) return error::kBadFileName;

    if (byte.road == Road::Wildcard) component.wildcard = true;
    const bool had_extension = component.shape.in_extension();
    if (!component.shape.place()) continue;  // past the third byte of the extension
    // The ninth byte of a name part begins the extension.
    if (!had_extension && component.shape.in_extension() && !text.append('.')) return error::kBadFileName;
    if (!text.append(c)) return error::kBadFileName;
  }

  if (component.dot_component) {
    if (!resolve_dots(text, component, root_end)) return error::kBadFileName;
    component.restart(component.start);
  }
  text.finish();
  out.wildcard = component.wildcard;
  out.extension = component.shape.in_extension();
  out.last_component = component.start;
  return 0;
}

// The layer's own drives: 19h and 47h called directly, each time the rules
// ask.
struct DosDrives {
  uint8_t current_drive() { return dos().current_drive(); }
  platform::DosResult<std::string> current_directory(uint8_t drive) { return dos().current_directory(drive); }
};

// The rules, leaving out as a fresh CanonicalName after a refusal: a text
// cut off halfway has no 00h.
template <class Drives>
uint16_t canonicalise_or_clear(std::span<const uint8_t> name, Drives& drives, CanonicalName& out) {
  uint16_t code = canonicalise_over(name, drives, out);
  if (code != 0) out = CanonicalName{};
  return code;
}

constinit CanonicalName g_scratch;

}  // namespace

uint16_t canonicalise(std::span<const uint8_t> name, const DriveQueries& drives, CanonicalName& out) {
  return canonicalise_or_clear(name, drives, out);
}

CanonicalName& canonical_scratch() { return g_scratch; }

CanonicalName& canonicalise_name(const StringDescriptor& name) {
  DosDrives drives;
  uint16_t code = canonicalise_or_clear(bytes(name), drives, g_scratch);
  if (code != 0) raise_error(code);
  return g_scratch;
}

}  // namespace kormix::runtime
