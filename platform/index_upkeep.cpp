#include "platform/index_upkeep.h"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <new>

#include "platform/directory_index.h"

namespace kormix::platform {

namespace {

// Own changes in a row that an index may go unused before it is let go: a
// list of names that keep needing it never meets them, a list that needed it
// once (for its record) pays its upkeep only this often.
constexpr std::size_t kUnusedChangesBeforeDrop = 16;

}  // namespace

int IndexUpkeep::fresh_index(Directory& dir) {
  struct stat st {};
  if (host_.fstat(dir.fd.get(), &st) != 0) return errno;
  dir.unused_changes = 0;
  if (dir.index && dir.index->fresh(st.st_ctim)) return 0;
  // Let the stale index go first, so a large directory is never held twice.
  dir.index.reset();
  auto index = std::make_unique<DirectoryIndex>();
  if (!index->build(host_, dir.fd.get(), dir.own_change ? &*dir.own_change : nullptr)) return errno;
  dir.scanned += index->size();
  dir.index = std::move(index);
  dir.failed_probes = 0;
  dir.times_changes = true;
  return 0;
}

bool IndexUpkeep::index_is_current(Directory& dir) {
  // A directory without an index has nothing to keep: its own changes cost
  // no look at its state.
  if (!dir.index) return false;
  struct stat st {};
  return host_.fstat(dir.fd.get(), &st) == 0 && dir.index->fresh(st.st_ctim);
}

void IndexUpkeep::note_change(Directory& dir, const std::string& host_name, bool added,
                              bool index_was_current) noexcept {
  dir.own_change.reset();
  // Someone else changed the directory since the index last looked (or it
  // was built in the clock tick of a change): what they made or removed may
  // hide in it, so it is built anew when next needed.
  if (dir.index && !index_was_current) {
    dir.index.reset();
  } else if (dir.index && ++dir.unused_changes > kUnusedChangesBeforeDrop &&
             dir.scanned <= dir.lookups + dir.index->size()) {
    // No answer has used the index for a while, and the scans so far have
    // cost no more than the lookups: letting it go (and with it the reads
    // around each own change) costs at most one scan more, when next needed.
    dir.dropped_index_size = dir.index->size();
    dir.failed_probes = 0;
    dir.times_changes = false;
    dir.index.reset();
  }
  struct stat st {};
  // A failure to read the new change time leaves the index's old one, so
  // its next use rebuilds it.
  const bool have_time = (dir.times_changes || dir.failed_probes > 0) && host_.fstat(dir.fd.get(), &st) == 0;
  if (!dir.index) {
    // A directory that had an index, or is on its way to one, needs the
    // time of its own changes, which do not make the index built after them
    // doubtful.
    if (have_time) dir.own_change = st.st_ctim;
    return;
  }
  // The host change is made: the index that cannot follow it for want of
  // memory is let go (the next lookup that needs one scans again), never
  // the change reported as failed.
  try {
    if (added) {
      dir.index->add(host_name, DT_REG);
    } else {
      dir.index->remove(host_name);
    }
  } catch (const std::bad_alloc&) {
    dir.index.reset();
    if (have_time) dir.own_change = st.st_ctim;
    return;
  }
  if (have_time) {
    dir.index->set_change_time(st.st_ctim);
    dir.own_change = st.st_ctim;
  }
}

}  // namespace kormix::platform
