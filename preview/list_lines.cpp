#include "preview/list_lines.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "runtime/files/line_rule.h"

namespace kormix::preview {

using platform::DosResult;
using runtime::LineByte;
using runtime::LineRule;

ListLines::ListLines(platform::DosServices& layer, platform::Handle handle, LineStart line_start)
    : layer_(layer), handle_(handle), line_start_(std::move(line_start)) {}

bool ListLines::fill(uint64_t upto) {
  while (list_.size() < upto && !list_end_ && !list_error_) {
    uint8_t buffer[512];
    auto got = layer_.read(handle_, buffer, sizeof buffer);
    if (!got.ok()) {
      list_error_ = got.error;
      break;
    }
    if (got.value == 0) {
      list_end_ = true;
      break;
    }
    list_.append(reinterpret_cast<const char*>(buffer), got.value);
  }
  return list_.size() >= upto;
}

// The run-time's line rule over the bytes read so far; a 1Ah ends the
// data, as it ends a disk file's text for the run-time.
bool ListLines::cut_line(uint64_t start, LineSpan& span) {
  if (!fill(start + 1)) return false;
  if (static_cast<uint8_t>(list_[start]) == LineRule::kEndOfText) return false;
  span.start = start;
  LineRule rule;
  uint64_t i = start;
  for (;;) {
    if (!have(i + 1)) {
      span.text_end = span.next = i;
      return true;
    }
    // The bytes read so far are looked at without asking for more.
    for (const uint64_t read = list_.size(); i < read; ++i) {
      const uint8_t byte = static_cast<uint8_t>(list_[i]);
      if (byte == LineRule::kEndOfText) {
        span.text_end = span.next = i;
        return true;
      }
      if (rule.take(byte) == LineByte::End) {
        span.text_end = i;
        if (have(i + 2) && LineRule::ending_continues(static_cast<uint8_t>(list_[i + 1]))) {
          span.next = i + 2;
        } else {
          span.next = i + 1;
          span.bare_cr = true;
        }
        return true;
      }
    }
  }
}

// Bytes are read from the layer in blocks as the program would read them;
// only the hand-over is cut at line ends.
DosResult<uint16_t> ListLines::read(uint8_t* buffer, uint16_t count) {
  if (pending_line_) {
    const std::size_t index = *pending_line_;
    pending_line_.reset();
    line_start_(index);
  }
  if (count == 0) return DosResult<uint16_t>::success(0);
  const uint64_t p = delivered_;
  while (!spans_done_ && (spans_.empty() || spans_.back().next <= p)) {
    LineSpan span;
    if (!cut_line(spans_.empty() ? 0 : spans_.back().next, span)) {
      spans_done_ = true;
      break;
    }
    spans_.push_back(span);
    if (span.next > span.text_end) ++cr_ended_lines_;
    // A line ended by the end of the data is the last one.
    if (span.next == span.text_end) spans_done_ = true;
  }
  uint64_t limit = 0;
  // The spans are in order: the one holding p is the last that starts at or
  // before it, mostly the one just cut, as the program reads forward.
  auto at = spans_.end();
  if (!spans_.empty() && spans_.back().start <= p) {
    at = std::prev(spans_.end());
  } else {
    at = std::upper_bound(spans_.begin(), spans_.end(), p,
                          [](uint64_t offset, const LineSpan& s) { return offset < s.start; });
    at = at == spans_.begin() ? spans_.end() : std::prev(at);
  }
  if (at != spans_.end() && p >= at->next) at = spans_.end();
  if (at != spans_.end()) {
    const std::size_t index = static_cast<std::size_t>(at - spans_.begin());
    if (p == at->start && index > 0 && spans_[index - 1].bare_cr) {
      // The look one byte past a bare CR, inside the previous line's read.
      limit = 1;
      pending_line_ = index;
    } else {
      if (p == at->start) line_start_(index);
      limit = at->next - p;
    }
  } else {
    if (!fill(p + 1) && list_error_) {
      uint16_t code = *list_error_;
      list_error_.reset();
      return DosResult<uint16_t>::failure(code);
    }
    limit = list_.size() > p ? list_.size() - p : 0;
  }
  limit = std::min<uint64_t>(limit, count);
  if (!fill(p + limit)) limit = list_.size() > p ? list_.size() - p : 0;
  std::memcpy(buffer, list_.data() + p, static_cast<std::size_t>(limit));
  delivered_ += limit;
  return DosResult<uint16_t>::success(static_cast<uint16_t>(limit));
}

}  // namespace kormix::preview
