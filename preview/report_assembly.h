// The report made from what the recorder gathered: each block's matches,
// action and message, then the report as a whole (where the run stops,
// the record's size afterwards).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_services.h"
#include "preview/line_record.h"
#include "preview/run_report.h"

namespace kormix::preview {

// Fills in w's block from its touches: each host file's action, the
// block's action, and, where the run reported an error, the report's
// message from the run-time's catalogue. The reason is the caller's.
void settle_block(Working& w, std::string_view start);

// The size of filekill.lst as the layer finds it by its DOS name now; none
// when there is none. What keeps it from being measured is added to notes.
std::optional<uint64_t> record_size(platform::DosServices& layer, std::vector<std::string>* notes);

// What the recorder hands over once the run has ended; its blocks settled.
struct RunRecord {
  Mode mode = Mode::None;
  std::string start;
  Block before;
  std::vector<Block> lines;
  Block after;
  std::vector<std::string> deleted;
  std::string output;
  std::optional<uint64_t> old_record;  // the size of filekill.lst before the run
};

// The report of the run; layer measures the record afterwards.
Report assemble_report(RunRecord record, platform::DosServices& layer);

}  // namespace kormix::preview
