/*
 * Passes the run's DOS calls on to the wrapped layer and turns the overlay's events into notes on
 * the block being run. A Call object placed around a forwarded call tells overlay_event which call
 * caused an event. Reads of the list go through ListLines, whose callback start_line settles the
 * block before and opens the next. Blocks follow in the order before_, line_ once per line,
 * after_. finish settles the one still open and hands everything to assemble_report.
 */
#include "preview/recorder.h"

#include <cerrno>
#include <utility>

#include "dosrules/dos_names.h"
#include "platform/dos_services.h"
#include "preview/name_checks.h"
#include "preview/reasons.h"
#include "preview/report_assembly.h"
#include "preview/warnings.h"

namespace kormix::preview {

using platform::DosResult;
using platform::DosStatus;
using platform::Handle;
using platform::OverlayEvent;

Recorder::Recorder(platform::DosServices& target, platform::OverlayHostCalls& overlay, std::string start)
    : DosServicesWrapper(target), overlay_(overlay), start_(std::move(start)), names_(overlay) {
  // A block must be current before the first call, since note_name and error_reported use current_
  // without a null test.
  current_ = &before_;
}

DosResult<Handle> Recorder::open(const std::string& name, uint8_t access) {
  note_name(name);
  Call call(*this, CallKind::Open);
  auto result = target().open(name, access);
  // The program's first open is of its list, whichever pass it runs.
  if (!first_open_seen_) {
    // Set even when the open fails: mode_ is then known, but list_ stays empty. Later opens, even
    // of the same name, change neither the mode nor the list.
    first_open_seen_ = true;
    mode_ = dosrules::same_upper_case(last_component(name), "FILES.LST") ? Mode::Sweep : Mode::Recorded;
    if (result.ok()) {
      list_handle_ = result.value;
      // ListLines is given target() rather than this recorder, so its own reads do not come back
      // into Recorder::read.
      list_.emplace(target(), result.value, [this](std::size_t index) { start_line(index); });
    }
  }
  return result;
}

DosResult<Handle> Recorder::create(const std::string& name, uint8_t attribute) {
  note_name(name);
  Call call(*this, CallKind::Create);
  return target().create(name, attribute);
}

DosStatus Recorder::close(Handle handle) {
  // Closing the list ends its last line. after_ begins before the call goes down, so events of the
  // close fall in it. The test against after_ keeps a second close of the same number from
  // settling that block early.
  if (list_handle_ && handle == *list_handle_ && current_ != &after_) begin(after_);
  return target().close(handle);
}

DosResult<uint16_t> Recorder::read(Handle handle, uint8_t* buffer, uint16_t count) {
  if (list_handle_ && handle == *list_handle_) return list_->read(buffer, count);
  return target().read(handle, buffer, count);
}

DosResult<uint16_t> Recorder::write(Handle handle, const uint8_t* buffer, uint16_t count) {
  if (is_console(handle)) {
    // Console bytes are kept in the report's output and do not reach the target; the program is
    // told that all count bytes were written.
    for (uint16_t i = 0; i < count; ++i) direct_console_output(buffer[i]);
    return DosResult<uint16_t>::success(count);
  }
  return target().write(handle, buffer, count);
}

DosResult<uint16_t> Recorder::device_information(Handle handle) {
  auto info = target().device_information(handle);
  // Standard handles as a redirected run has them: a file, so no key prompt.
  if (info.ok() && (handle == platform::kStandardInput || handle == platform::kStandardOutput)) {
    // A clear bit 7 means a file, and the low six bits hold its drive: with current drive 2 (C:)
    // the word is 0x0002.
    info.value = static_cast<uint16_t>(target().current_drive() & 0x3F);
  }
  return info;
}

DosStatus Recorder::delete_file(const std::string& name) {
  note_name(name);
  Call call(*this, CallKind::Delete);
  auto result = target().delete_file(name);
  if (!result.ok()) {
    // A delete refused before it looked the name up (a file kept open by
    // the search before it) concerns the search's find.
    const Target& refused = !call_target_.path.empty() ? call_target_ : found_target_;
    // The Call above emptied call_target_, so a path in it comes from this delete. If neither
    // target has a path, no touch is marked.
    if (!refused.path.empty()) {
      Touch& t = touch(refused.path, refused.length);
      t.refused = true;
      t.read_only = refused.read_only;
    }
  }
  return result;
}

DosResult<platform::FileIdentity> Recorder::file_identity(const std::string& name) {
  // No Call is made here, so events of this query stay of kind Other and set neither a failure nor
  // a last path.
  note_name(name);
  return target().file_identity(name);
}

DosStatus Recorder::find_first(const std::string& name, uint8_t mask, platform::SearchArea& area) {
  note_name(name);
  Call call(*this, CallKind::Find);
  // Emptied first, so that a search without a match leaves no older find for a refused delete to
  // blame.
  found_target_.path.clear();
  return target().find_first(name, mask, area);
}

DosStatus Recorder::find_next(platform::SearchArea& area) {
  Call call(*this, CallKind::Find);
  found_target_.path.clear();
  return target().find_next(area);
}

// The exception unwinds the program's frames, and each Call on the way restores call_. The exit
// code is not kept.
void Recorder::terminate_process(uint8_t) { throw RunEnded{}; }

bool Recorder::is_console(Handle handle) {
  if (handle == platform::kStandardInput || handle == platform::kStandardOutput) return true;
  // Asks the target, because this class's own device_information reports the standard handles as
  // files.
  auto info = target().device_information(handle);
  return info.ok() && (info.value & platform::device_info::kCharDevice) &&
         (info.value & platform::device_info::kConsoleOutput);
}

void Recorder::note_name(const std::string& name) {
  current_->last_name.assign(name);
  // A line keeps the first name it uses, while last_name follows each one: after A.TXT and then
  // B.TXT they are A.TXT and B.TXT.
  if (current_ != &before_ && current_ != &after_ && !current_->block.name) current_->block.name = name;
}

// One touch per path and block. The length counts only when the touch is new; a caller that wants
// a later one sets it itself.
Touch& Recorder::touch(std::string_view path, uint64_t length) {
  for (Touch& t : current_->touches) {
    if (t.path == path) return t;
  }
  Touch& t = current_->touches.add();
  t.path.assign(path);
  t.length = length;
  return t;
}

void Recorder::Target::assign(const OverlayEvent& event) {
  path.assign(event.path);
  length = event.length;
  read_only = event.read_only;
}

void Recorder::overlay_event(const OverlayEvent& event) {
  if (event.kind == OverlayEvent::Kind::Lock) {
    if (event.error == EAGAIN) {
      current_->held_path.assign(event.path);
    } else if ((event.error == EOPNOTSUPP || event.error == ENOSYS) && !no_locks_seen_) {
      // The file system answers so for every file: once is enough.
      no_locks_seen_ = true;
      current_->no_locks_path.assign(event.path);
      current_->no_locks_error = event.error;
    }
    return;
  }
  // ENOENT is the ordinary answer for an absent name, so it is no failure. A later failure in the
  // block replaces an earlier one.
  if (!event.ok && event.error != ENOENT && call_ != CallKind::Other) {
    current_->failure = event.error;
    current_->failure_kind = event.kind;
    current_->failure_path.assign(event.path);
  }
  // Done before the tests of call_ below, so that an unlink outside a watched call is counted too.
  if (event.ok && event.kind == OverlayEvent::Kind::Unlink) {
    deleted_.push_back(shown(event.path));
    names_.changed(event.path, false);
  }
  if (event.ok && event.kind == OverlayEvent::Kind::Create) names_.changed(event.path, true);
  if (event.kind == OverlayEvent::Kind::DirectoryLook) {
    if (call_ != CallKind::Other && current_->touches.empty()) current_->last_directory.assign(event.path);
    return;
  }
  if (call_ != CallKind::Other && current_->touches.empty()) {
    if (event.directory) {
      current_->last_directory_entry.assign(event.path);
    } else {
      current_->last_directory_entry.clear();
    }
  }
  if (event.directory) return;
  if (call_ == CallKind::Other) {
    if (event.ok && event.kind == OverlayEvent::Kind::Unlink) touch(event.path, event.length).deleted = true;
    return;
  }
  // A line's touches are never taken back: once it has one, where it looked
  // last is not asked.
  if (current_->touches.empty()) {
    current_->last_path.assign(event.path);
    current_->last_read_only = event.read_only;
  }
  // A failed event gets this far so that last_path names it, but it makes no touch here.
  if (!event.ok) return;
  switch (event.kind) {
    case OverlayEvent::Kind::Create: {
      // A new file starts at length 0. Setting opened also keeps a later Open event from replacing
      // that length.
      Touch& t = touch(event.path, 0);
      t.created = true;
      t.opened = true;
      break;
    }
    case OverlayEvent::Kind::Unlink:
      touch(event.path, event.length).deleted = true;
      break;
    case OverlayEvent::Kind::Open:
      if (call_ == CallKind::Open || call_ == CallKind::Create) {
        Touch& t = touch(event.path, event.length);
        // Only the first open sets the length: a file opened at 12 bytes and reopened at 0 stays
        // at 12.
        if (!t.opened) t.length = event.length;
        t.opened = true;
        t.read_only = event.read_only;
      }
      [[fallthrough]];
    case OverlayEvent::Kind::Look:
      note_look(event);
      break;
    case OverlayEvent::Kind::DirectoryLook:
    case OverlayEvent::Kind::Lock:
      break;
  }
}

void Recorder::note_look(const OverlayEvent& event) {
  if (call_ == CallKind::Delete) {
    call_target_.assign(event);
  } else if (call_ == CallKind::Find) {
    found_target_.assign(event);
  }
}

void Recorder::begin(Working& next) {
  // The old block is settled first, because its warnings still need the old shortfalls_at_start_.
  close_block();
  current_ = &next;
  shortfalls_at_start_ = overlay_.space_shortfalls();
}

void Recorder::start_line(std::size_t index) {
  // Must come before line_.reset, which would wipe the previous line while it is unsettled. The
  // close_block inside begin then finds current_ null and returns.
  close_block();
  if (index == 0) utf16_ = looks_utf16(list_->bytes());
  const LineSpan& span = list_->span(index);
  line_.reset(index + 1, list_->bytes().substr(span.start, span.text_end - span.start));
  begin(line_);
}

void Recorder::close_block() {
  if (current_ == nullptr) return;
  Working& w = *current_;
  add_warnings(w, WarningContext{mode_, utf16_, list_ ? &*list_ : nullptr, start_, names_, overlay_,
                                 shortfalls_at_start_});
  settle_block(w, start_);
  if (w.error_number) {
    w.block.reason = reason_of(w, ReasonContext{mode_, utf16_, &w == &before_, start_, target()});
  }
  // A finished line keeps only its block.
  if (current_ == &line_) lines_.push_back(std::move(w.block));
  // Null marks the block as settled, so a second close_block does nothing. A begin must follow
  // before the run goes on.
  current_ = nullptr;
}

Report Recorder::finish(platform::DosServices& layer) {
  // What the reasons ask of the layer after the run is no event of it.
  overlay_.set_observer(nullptr);
  close_block();
  RunRecord record;
  record.mode = mode_;
  record.start = start_;
  // The blocks, lines and deleted names are moved out, so a recorder can give its report only
  // once.
  record.before = std::move(before_.block);
  record.lines = std::move(lines_);
  record.after = std::move(after_.block);
  record.deleted = std::move(deleted_);
  record.output = output_;
  record.old_record = old_record_;
  return assemble_report(std::move(record), layer);
}

}  // namespace kormix::preview
