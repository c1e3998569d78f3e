// The warnings of a block: what a run does there that a user may not
// expect (a name found in another case or cut to 8.3, a DOS name that more
// than one host file bears, a list saved in the wrong form, a record that
// may not fit).
#pragma once

#include "overlay/overlay_host_calls.h"
#include "preview/line_record.h"
#include "preview/list_lines.h"
#include "preview/run_report.h"
#include "preview/shared_names.h"

namespace kormix::preview {

// What the warnings look at besides the block.
struct WarningContext {
  Mode mode = Mode::None;
  bool utf16 = false;              // the list looks like a UTF-16 save
  const ListLines* list = nullptr;  // the list's lines; set once the list is open
  std::string_view start;          // the start directory, for shown paths
  SharedNames& names;
  const platform::OverlayHostCalls& overlay;
  int shortfalls_at_start = 0;     // the overlay's space shortfalls when the block began
};

// Adds the warnings of w to its block.
void add_warnings(Working& w, const WarningContext& context);

}  // namespace kormix::preview
