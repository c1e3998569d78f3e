// The drives of a run: each letter's root directory open on the host, the
// directories opened below it, and the current drive and directory.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory_index.h"
#include "platform/host_calls.h"
#include "platform/unique_fd.h"

namespace kormix::platform {

// A directory of a drive, open on the host (O_PATH), with its index of DOS
// names once one was built.
struct Directory {
  UniqueFd fd;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string host_path;  // below the drive root; empty for the root itself
  std::unique_ptr<DirectoryIndex> index;
  // Misses of rule 1 less its hits, since the index was last built.
  std::size_t failed_probes = 0;
  // The directory's index is in use here (built, and not let go for want of
  // use): it reads its change time after each own change, so that an index
  // built again in that clock tick is trusted.
  bool times_changes = false;
  // Own changes since an answer last used the index. An index unused for
  // long is let go rather than kept up at two host calls per own change,
  // while the scans made here stay within what the lookups here cost.
  std::size_t unused_changes = 0;
  uint64_t scanned = 0;  // entries read by all of this directory's scans
  uint64_t lookups = 0;  // lookups of names in it
  // The size of the index last let go for want of use: a new one is built
  // unasked only once as many probes have failed.
  std::size_t dropped_index_size = 0;
  // The directory's change time right after the layer's own last change in
  // it, when it was read.
  std::optional<struct timespec> own_change;

  std::string path_of(const std::string& host_name) const {
    return host_path.empty() ? host_name : host_path + "/" + host_name;
  }
};
using DirectoryRef = std::shared_ptr<Directory>;

struct Drive {
  char letter = 'C';
  std::string root_path;  // canonical host path
  UniqueFd sync_fd;       // the root opened for reading, for disk reset
  DirectoryRef root;
  std::string current;    // DOS path of the current directory, without the leading '\'
  std::map<std::string, DirectoryRef> directories;  // host path -> open directory
};

class DriveTable {
 public:
  // The drives of drive_setting (a KORMIX_DRIVES value; null or empty: C:
  // alone, rooted at the start directory), with the current drive and
  // directory those of start_directory (empty: the working directory). Null
  // with the one line to print in error when the setting is malformed, a
  // root is not a directory or cannot be opened, or no drive holds the start.
  static std::optional<DriveTable> open(Host& host, std::string start_directory,
                                        const std::optional<std::string>& drive_setting, std::string& error);

  // The drive of letter (upper case), or null.
  Drive* drive_of(char letter);
  Drive& current() { return drives_[current_]; }
  char current_letter() const { return drives_[current_].letter; }
  // The current directory of letter's drive, "" for its root or no drive.
  std::string_view current_directory_of(char letter) const;
  std::vector<Drive>& drives() { return drives_; }

 private:
  std::vector<Drive> drives_;
  std::size_t current_ = 0;
};

}  // namespace kormix::platform
