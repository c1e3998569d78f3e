// Why the run stops at a block, in words: told from the error number of its
// report and from what the block's calls met.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos_services.h"
#include "preview/line_record.h"
#include "preview/run_report.h"

namespace kormix::preview {

struct ReasonContext {
  Mode mode = Mode::None;
  bool utf16 = false;          // the list looks like a UTF-16 save
  bool before_lines = false;   // the block is the time before the first line
  std::string_view start;      // the start directory
  // The layer the run used, asked after the run (a search, a drive's
  // current directory): that changes nothing of it.
  platform::DosServices& layer;
};

// The reason of the stop of w, whose error_number is set.
std::string reason_of(const Working& w, const ReasonContext& context);

}  // namespace kormix::preview
