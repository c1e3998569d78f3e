// Name resolution: a DOS name to the directory and name it stands for,
// walked from the drive root through the directory cache, each component
// found by the spelling rules of NameLookup.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dosrules/dos_names.h"
#include "platform/dos_devices.h"
#include "platform/dos_path.h"
#include "platform/drive_table.h"
#include "platform/host_calls.h"
#include "platform/host_errors.h"
#include "platform/index_upkeep.h"
#include "platform/name_lookup.h"

namespace kormix::platform {

// A name resolved up to its last component.
struct Location {
  Drive* drive = nullptr;
  DirectoryRef dir;                  // the directory of the last component
  std::optional<DosDevice> device;   // a reserved device name: nothing else is set
  std::string last;                  // the last component as given
  bool wildcard = false;             // last has wildcards
  std::optional<dosrules::DosTemplate> name;   // last as a DOS name; null with wildcards or when it is none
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
        upkeep_(host),
        lookup_(host, upkeep_, follow_links) {}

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

  // The lookup of one name in one directory (name_lookup.h), and the upkeep
  // of the directories' indexes (index_upkeep.h), for the other units.
  Lookup lookup(Drive& drive, Directory& dir, const dosrules::DosTemplate& name, const std::string& text,
                HostEntry& entry, int& err, bool need_stat = true) {
    return lookup_.lookup(drive, dir, name, text, entry, err, need_stat);
  }
  Problem find_existing(Drive& drive, Directory& dir, const dosrules::DosTemplate& name, const std::string& text,
                        HostEntry& entry, bool need_stat = true) {
    return lookup_.find_existing(drive, dir, name, text, entry, need_stat);
  }
  int describe(Drive& drive, Directory& dir, HostEntry& entry) { return lookup_.describe(drive, dir, entry); }
  int open_entry(Drive& drive, Directory& dir, const HostEntry& entry, int flags) {
    return lookup_.open_entry(drive, dir, entry, flags);
  }
  // The host call open_entry makes for entry.
  static HostFunction open_call(const HostEntry& entry) {
    return entry.link ? HostFunction::OpenatBeneath : HostFunction::Openat;
  }
  int fresh_index(Directory& dir) { return upkeep_.fresh_index(dir); }
  bool index_is_current(Directory& dir) { return upkeep_.index_is_current(dir); }
  void note_change(Directory& dir, const std::string& host_name, bool added, bool index_was_current) noexcept {
    upkeep_.note_change(dir, host_name, added, index_was_current);
  }

 private:
  Problem locate_anew(const std::string& name);
  Problem walk(Drive& drive, const DosPath& path, DirectoryRef& out);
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
    std::optional<dosrules::DosTemplate> name;  // its template, without wildcards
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
  IndexUpkeep upkeep_;
  NameLookup lookup_;
  ComponentFacts last_facts_;
};

}  // namespace kormix::platform
