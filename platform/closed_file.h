// The file this process closed last, as it was then: a delete of its name
// must find that very file, unchanged, or it deletes what someone else put
// there since (an append, an editor's save by rename).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "dosrules/dos_names.h"
#include "platform/drive_table.h"
#include "platform/handle_table.h"
#include "platform/host_calls.h"
#include "platform/host_errors.h"
#include "platform/host_names.h"

namespace kormix::platform {

class LastClosedFile {
 public:
  LastClosedFile(Host host, HostNames& names) : host_(host), names_(names) {}

  // Remembers the file a handle closes, as it is now; write_generation is
  // the count of this process's writes to files so far.
  void remember(const OpenHandle& closing, const FileHandle& file, uint64_t write_generation);

  // The last look before an unlink of entry, the host entry of dos_name in
  // dir: when that is the name of the file closed last, the name must still
  // lead to that file, and the file must be as it was then. Anything else is
  // someone else's file now, or was written meanwhile: refused as a file in
  // use (5, sharing violation). A host errno when the host cannot say.
  Problem check_before_unlink(Drive& drive, Directory& dir, const std::string& dos_name, const HostEntry& entry);
  // The same check in two steps, for a caller that needs the look itself:
  // look reads what host_name in dir is now into entry.st (a link followed
  // beneath the root; a host errno when the host cannot say); entry's
  // host_name is set only for a link, which is followed by its name. And
  // check_looked is the check above made of it.
  Problem look(Drive& drive, Directory& dir, const std::string& host_name, HostEntry& entry);
  Problem check_looked(const Directory& dir, const std::string& dos_name, const HostEntry& entry) const;

 private:
  bool is_last_closed(const Directory& dir, const std::string& dos_name) const;

  struct Closed {
    uint64_t dir_device = 0;
    uint64_t dir_inode = 0;
    dosrules::DosNameText dos_name;
    FileIdentity id;
    bool state_known = false;  // false: the close could not read it, so nothing matches it
    off_t size = 0;
    struct timespec ctime {};
  };

  Host host_;
  HostNames& names_;
  std::optional<Closed> last_;
};

}  // namespace kormix::platform
