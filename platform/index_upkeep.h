// The upkeep of each directory's index: built when a lookup or a search
// needs it and it is not current, kept in step with the layer's own creates
// and deletes, and let go when it has gone unused for a while.
#pragma once

#include <string>

#include "platform/drive_table.h"
#include "platform/host_calls.h"

namespace kormix::platform {

class IndexUpkeep {
 public:
  explicit IndexUpkeep(Host host) : host_(host) {}

  // Builds dir's index unless it is current; 0 or the host's errno.
  int fresh_index(Directory& dir);
  // Whether the directory's index still describes it (its change time is
  // the index's own); read just before an own change, it decides whether
  // the index may be kept across that change. False, with no host call,
  // for a directory without an index.
  bool index_is_current(Directory& dir);
  // Records the layer's own create (added) or delete of host_name in dir,
  // made after index_is_current answered index_was_current. Called once the
  // host change is made, it fails at nothing.
  void note_change(Directory& dir, const std::string& host_name, bool added, bool index_was_current) noexcept;

 private:
  Host host_;
};

}  // namespace kormix::platform
