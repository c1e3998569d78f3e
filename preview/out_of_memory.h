// How the preview ends when memory runs out: at once, with one line on
// standard error and status 3. Its run goes through host calls that change
// nothing, so nothing has changed; but a run or a report that lost part of
// its picture could show what kormix would not do, so none is shown.
#pragma once

namespace kormix::preview {

inline constexpr int kOutOfMemoryStatus = 3;

// From now on, an allocation that fails ends the process so.
void end_when_out_of_memory();
// The report is being written: from now on the line says that the part of
// it that was printed is incomplete.
void report_started();

}  // namespace kormix::preview
