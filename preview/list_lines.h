// The list as the program reads it, cut into lines by the run-time's own
// line rule and handed to the program a line at a time, so that each
// line's effects fall between the read that starts it and the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_services.h"

namespace kormix::preview {

// One line of the list as the program's line reading cuts it.
struct LineSpan {
  uint64_t start = 0;
  uint64_t text_end = 0;
  uint64_t next = 0;     // where the following line starts
  bool bare_cr = false;  // ended by a CR without an LF: the reader looks one byte on
};

class ListLines {
 public:
  // Told the index of a line when the program's read reaches its start,
  // before the read returns.
  using LineStart = std::function<void(std::size_t index)>;

  // The list is read from layer's handle, in blocks as the program would read it.
  ListLines(platform::DosServices& layer, platform::Handle handle, LineStart line_start);

  // The program's read of the list: at most up to the end of the line it
  // is in (or the one byte a bare CR looks past). A failed read of the
  // layer reaches the program where the bytes read before it end.
  platform::DosResult<uint16_t> read(uint8_t* buffer, uint16_t count);

  std::string_view bytes() const { return list_; }
  const LineSpan& span(std::size_t index) const { return spans_[index]; }
  // How many lines so far end in a CR.
  std::size_t cr_ended_lines() const { return cr_ended_lines_; }

 private:
  bool fill(uint64_t upto);
  // fill, without a call for the bytes already read: a line is cut byte by byte.
  bool have(uint64_t upto) { return list_.size() >= upto || fill(upto); }
  bool cut_line(uint64_t start, LineSpan& span);

  platform::DosServices& layer_;
  platform::Handle handle_;
  LineStart line_start_;
  std::string list_;
  bool list_end_ = false;
  std::optional<uint16_t> list_error_;
  uint64_t delivered_ = 0;
  std::vector<LineSpan> spans_;
  bool spans_done_ = false;
  std::optional<std::size_t> pending_line_;
  std::size_t cr_ended_lines_ = 0;
};

}  // namespace kormix::preview
