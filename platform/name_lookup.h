// A DOS name to the host entry it stands for, in one directory: the three
// spelling rules (the exact spelling, its lower case, the one host entry of
// that DOS name), asked of the directory's index where one is at hand or
// needed, and links followed only beneath the drive root.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "dosrules/dos_names.h"
#include "platform/drive_table.h"
#include "platform/host_calls.h"
#include "platform/host_errors.h"
#include "platform/index_upkeep.h"
#include "platform/unique_fd.h"

namespace kormix::platform {

// A host entry that a DOS component resolved to.
struct HostEntry {
  std::string host_name;
  struct stat st {};   // of the entry, or of its target for a link
  // False when only the entry's type in st_mode is known: a current index
  // answered without asking the disk.
  bool stat_known = true;
  // The index stamp under which a current index chose this entry; 0 when no
  // index was found current during the lookup.
  uint64_t index_stamp = 0;
  bool link = false;
  bool refused = false;  // a link that leads out of the root, dangles or loops
  UniqueFd target;       // O_PATH descriptor of a link's target
};

enum class Lookup { Found, Missing, Ambiguous, HostError };

class NameLookup {
 public:
  // follow_links false: links are never followed, as on hosts without openat2.
  NameLookup(Host host, IndexUpkeep& upkeep, bool follow_links)
      : host_(host), upkeep_(upkeep), openat2_available_(follow_links) {}

  // Finds the host entry of name in dir by the spelling rules; with
  // need_stat false an entry a current index chose may be answered from the
  // index alone (entry.stat_known false). text is the name_text of name.
  // err is set for HostError.
  Lookup lookup(Drive& drive, Directory& dir, const dosrules::DosTemplate& name, const std::string& text,
                HostEntry& entry, int& err, bool need_stat = true);

  // lookup of a name that must exist: one missing is "file not found", one
  // that several host entries bear alike is refused.
  Problem find_existing(Drive& drive, Directory& dir, const dosrules::DosTemplate& name, const std::string& text,
                        HostEntry& entry, bool need_stat = true);

  // Completes entry (found with lstat semantics): a link is followed inside
  // the drive root, or refused. Returns an errno only for a host failure that
  // is not a refusal.
  int describe(Drive& drive, Directory& dir, HostEntry& entry);

  // Opens entry of dir with flags: by its name without following a link, or
  // for a link beneath the drive root. A descriptor, or -1 with errno.
  int open_entry(Drive& drive, Directory& dir, const HostEntry& entry, int flags);

 private:
  Lookup lookup_indexed(Drive& drive, Directory& dir, const dosrules::DosTemplate& name, const std::string& exact,
                        HostEntry& entry, int& err, bool need_stat);

  Host host_;
  IndexUpkeep& upkeep_;
  bool openat2_available_;
};

}  // namespace kormix::platform
