// What the preview gathers of one line of the list (or of the time before
// the first line and after the last) while the run plays it: the host files
// its calls touch and what they met, until its block of the report is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/overlay_host_calls.h"
#include "preview/run_report.h"

namespace kormix::preview {

// A host file that a block touched.
struct Touch {
  std::string path;
  uint64_t length = 0;
  bool opened = false;
  bool created = false;
  bool deleted = false;
  bool refused = false;  // its delete was refused
  bool read_only = false;
};

// The touches of a block. Emptied for each line, the entries keep their
// buffers, so that a line's paths are copied without an allocation each.
class Touches {
 public:
  const Touch* begin() const { return items_.data(); }
  const Touch* end() const { return items_.data() + size_; }
  Touch* begin() { return items_.data(); }
  Touch* end() { return items_.data() + size_; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // A new touch, its path kept from an earlier line's and for the caller to set.
  Touch& add() {
    if (size_ == items_.size()) {
      ++size_;
      return items_.emplace_back();
    }
    Touch& t = items_[size_++];
    std::string kept = std::move(t.path);
    t = Touch{};
    t.path = std::move(kept);
    return t;
  }

 private:
  std::vector<Touch> items_;
  std::size_t size_ = 0;
};

struct Working {
  Block block;
  Touches touches;
  std::string output;
  // The number of the first error report the run printed here: the run
  // stops in this block.
  std::optional<uint16_t> error_number;
  std::string last_path;  // the host entry the line's calls looked at last
  bool last_read_only = false;
  // The directory the line's calls read last: an answer of the layer's
  // directory index looks at no entry, only at its directory.
  std::string last_directory;
  // The last entry the calls met, when it is a directory.
  std::string last_directory_entry;
  // The last host refusal the calls met (a missing entry aside): what the
  // reason of a stop is told from.
  int failure = 0;
  platform::OverlayEvent::Kind failure_kind = platform::OverlayEvent::Kind::Look;
  std::string failure_path;
  std::string held_path;      // a file another process holds locked
  std::string last_name;      // the DOS name the calls named last
  std::string no_locks_path;  // a file whose file system takes no locks
  int no_locks_error = 0;
  bool ambiguous = false;     // the line's name resolves to more than one host file

  void reset(std::size_t number, std::string_view text) {
    block = Block{};
    block.number = number;
    block.text.assign(text);
    touches.clear();
    output.clear();
    error_number.reset();
    last_path.clear();
    last_read_only = false;
    last_directory.clear();
    last_directory_entry.clear();
    failure = 0;
    failure_path.clear();
    held_path.clear();
    last_name.clear();
    no_locks_path.clear();
    no_locks_error = 0;
    ambiguous = false;
  }
};

// The views below point into the path they are given.
inline std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

inline std::string_view dir_name(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A host path as the report shows it: relative to the start directory when
// inside it.
inline std::string shown_path(std::string_view start, std::string_view path) {
  if (path.size() > start.size() && path.compare(0, start.size(), start) == 0 && path[start.size()] == '/') {
    return std::string(path.substr(start.size() + 1));
  }
  if (start == "/" && path.size() > 1 && path[0] == '/') return std::string(path.substr(1));
  return std::string(path);
}

// "1 byte", "2 bytes".
inline std::string bytes_of(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace kormix::preview
