// Name resolution: a DOS name to the host entry it stands for, walked from
// the drive root through the directory cache, each component found by the
// three spelling rules (the exact spelling, its lower case, the one host
// entry of that DOS name), links followed only beneath the root; and the
// upkeep of each directory's index under the layer's own changes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/dos_devices.h"
#include "platform/dos_names.h"
#include "platform/dos_path.h"
#include "platform/drive_table.h"
#include "platform/host_calls.h"
#include "platform/host_errors.h"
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

// A name resolved up to its last component.
struct Location {
  Drive* drive = nullptr;
  DirectoryRef dir;                  // the directory of the last component
  std::optional<DosDevice> device;   // a reserved device name: nothing else is set
  std::string last;                  // the last component as given
  bool wildcard = false;             // last has wildcards
  std::optional<DosTemplate> name;   // last as a DOS name; null with wildcards or when it is none
  std::string name_text;             // name as text ("NAME.EXT"), when there is one
};

namespace detail {
// True when Location holds a field beyond the seven that a locate empties
// in place; any host's sizes and padding alike.
template <class T>
concept HasFieldBeyondSeven = requires { T{{}, {}, {}, {}, {}, {}, {}, {}}; };
}  // namespace detail
static_assert(!detail::HasFieldBeyondSeven<Location>, "a field added to Location is emptied by HostNames::locate");

class HostNames {
 public:
  // follow_links false: links are never followed, as on hosts without openat2.
  HostNames(Host host, DriveTable& drives, bool follow_links)
      : host_(host),
        drives_(drives),
        current_directory_of_([table = &drives](char letter) { return table->current_directory_of(letter); }),
        openat2_available_(follow_links) {}

  // Splits name, finds its drive and walks its directories; a reserved
  // device name as the last component answers with the device. A missing
  // drive, directory or last component is "path not found". out is set to
  // the answer, which stays until the next locate.
  Problem locate(const std::string& name, const Location*& out) {
    out = &located_;
    // Inline: most locates repeat the last one.
    if (located_in_root_ && located_name_ == name) return Problem{};
    return locate_anew(name);
  }

  // Finds the host entry of name in dir by the spelling rules; with
  // need_stat false an entry a current index chose may be answered from the
  // index alone (entry.stat_known false). err is set for HostError.
  Lookup lookup(Drive& drive, Directory& dir, const DosTemplate& name, HostEntry& entry, int& err,
                bool need_stat = true);

  // The same with text, the name_text of name, at hand.
  Lookup lookup(Drive& drive, Directory& dir, const DosTemplate& name, const std::string& text, HostEntry& entry,
                int& err, bool need_stat = true);

  // lookup of a name that must exist: one missing is "file not found", one
  // that several host entries bear alike is refused.
  Problem find_existing(Drive& drive, Directory& dir, const DosTemplate& name, const std::string& text,
                        HostEntry& entry, bool need_stat = true);

  // Completes entry (found with lstat semantics): a link is followed inside
  // the drive root, or refused. Returns an errno only for a host failure that
  // is not a refusal.
  int describe(Drive& drive, Directory& dir, HostEntry& entry);

  // Opens entry of dir with flags: by its name without following a link, or
  // for a link beneath the drive root. A descriptor, or -1 with errno.
  int open_entry(Drive& drive, Directory& dir, const HostEntry& entry, int flags);
  // The host call open_entry makes for entry.
  static HostFunction open_call(const HostEntry& entry) {
    return entry.link ? HostFunction::OpenatBeneath : HostFunction::Openat;
  }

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
  Problem locate_anew(const std::string& name);
  Problem walk(Drive& drive, const DosPath& path, DirectoryRef& out);
  Lookup lookup_indexed(Drive& drive, Directory& dir, const DosTemplate& name, const std::string& exact,
                        HostEntry& entry, int& err, bool need_stat);
  // The reserved device a located name stands for, when reserved (the one
  // its last component names) holds one.
  std::optional<DosDevice> device_of(const DosPath& path, std::optional<DosDevice> reserved, Drive* drive,
                                     Problem& problem);

  // What the text of a last component alone decides. A cleanup locates each
  // name several times in a row (its open, find and delete), so the facts of
  // the last one are kept.
  struct ComponentFacts {
    bool known = false;  // false until the first component is looked at
    std::string text;
    bool wildcard = false;
    std::optional<DosDevice> device;  // a reserved device name, whatever its extension holds
    std::optional<DosTemplate> name;  // its template, without wildcards
  };
  const ComponentFacts& facts_of(const std::string& last);

  // The answer of the last locate. A name in a drive's root has a walk that
  // asks the disk nothing, and the drive table is fixed for the run: the
  // same text located again has the same answer.
  Location located_;
  bool located_in_root_ = false;
  std::string located_name_;

  Host host_;
  DriveTable& drives_;
  // Made once: a locate asks it of every relative name.
  std::function<std::string_view(char)> current_directory_of_;
  bool openat2_available_;
  ComponentFacts last_facts_;
};

}  // namespace kormix::platform
