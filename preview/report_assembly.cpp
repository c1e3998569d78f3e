/*
 * Turns what a run recorded into the report. The touches of one block become its matches and its
 * action; once the run has ended, the blocks are moved into a Report and the size of filekill.lst
 * is asked of the layer. The stop comes from a block with a reason, looked for first before the
 * lines, then at the last line, then after them. That step copies message and reason as they
 * stand, so blocks must be settled before they are handed over.
 */
#include "preview/report_assembly.h"

#include <utility>

#include "runtime/support/run_errors.h"

namespace kormix::preview {

void settle_block(Working& w, std::string_view start) {
  Block& b = w.block;
  const bool stopped = w.error_number.has_value();
  bool any_deleted = false;
  bool any_created = false;
  bool any_opened = false;
  b.matches.reserve(w.touches.size());
  for (const Touch& t : w.touches) {
    Match& m = b.matches.emplace_back();
    m.host = shown_path(start, t.path);
    m.length = t.length;
    // A deletion outranks the stop: when a line deletes two files and fails at a third, the first
    // two still show Delete and only the third shows Stop.
    if (t.deleted) {
      m.action = t.created ? Action::CreateDelete : Action::Delete;
      any_deleted = true;
      any_created = any_created || t.created;
    } else if (t.refused || stopped) {
      // The run stops at this line: what it reached there is where it stopped.
      m.action = Action::Stop;
    } else {
      m.action = Action::Keep;
      any_opened = true;
    }
  }
  if (stopped) {
    b.action = Action::Stop;
    b.message = std::string(runtime::printed_message(*w.error_number));
  } else if (any_deleted) {
    b.action = any_created ? Action::CreateDelete : Action::Delete;
  } else if (any_opened) {
    b.action = Action::Keep;
  } else {
    b.action = Action::None;
  }
}

std::optional<uint64_t> record_size(platform::DosServices& layer, std::vector<std::string>* notes) {
  auto opened = layer.open("FILEKILL.LST", 0);
  if (!opened.ok()) {
    if (opened.error != platform::dos_error::kFileNotFound && notes != nullptr) {
      notes->push_back("filekill.lst could not be opened to measure it (DOS error " + std::to_string(opened.error) +
                       ")");
    }
    return std::nullopt;
  }
  std::optional<uint64_t> size;
  // Seeking 0 bytes from the end yields the end position, which is the file's length. A failed
  // seek leaves size empty and still reaches the close, so the handle is given back either way.
  auto end = layer.seek(opened.value, 0, platform::SeekMethod::FromEnd);
  if (end.ok()) {
    size = end.value;
  } else if (notes != nullptr) {
    notes->push_back("the size of filekill.lst could not be read (DOS error " + std::to_string(end.error) + ")");
  }
  layer.close(opened.value);
  return size;
}

Report assemble_report(RunRecord record, platform::DosServices& layer) {
  Report report;
  report.mode = record.mode;
  report.start_directory = record.start;
  auto shows = [](const Block& b) { return b.reason || !b.warnings.empty(); };
  if (shows(record.before)) report.before = std::move(record.before);
  report.lines = std::move(record.lines);
  if (!record.after.matches.empty() || shows(record.after)) report.after = std::move(record.after);
  report.deleted = std::move(record.deleted);
  report.output = std::move(record.output);
  report.record_bytes = record_size(layer, &report.notes);
  // Points into report, not record, whose blocks have been moved from by now; the warning added
  // below must land in the block that is shown.
  Block* stopped = nullptr;
  Stop::Where where = Stop::Where::Line;
  if (report.before && report.before->reason) {
    stopped = &*report.before;
    where = Stop::Where::Before;
  } else if (!report.lines.empty() && report.lines.back().reason) {
    stopped = &report.lines.back();
  } else if (report.after && report.after->reason) {
    stopped = &*report.after;
    where = Stop::Where::After;
  }
  if (stopped != nullptr) {
    // An empty record_bytes does not equal 0, so a file that is gone or could not be measured adds
    // no warning; 120 bytes before and 0 after does.
    if (record.mode == Mode::Sweep && record.old_record && *record.old_record > 0 && report.record_bytes == uint64_t{0}) {
      stopped->warnings.push_back("the old filekill.lst (" + bytes_of(*record.old_record) +
                                  ") is cut to 0 bytes all the same: its record is lost");
    }
    report.stop = Stop{where, stopped->number, stopped->message.value_or(""), *stopped->reason};
  }
  return report;
}

}  // namespace kormix::preview
