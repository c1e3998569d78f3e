// Searches (find first, find next): the table of open searches, each named
// by the reserved bytes of its search area, the matching of DOS names in a
// directory's index against a pattern and an attribute mask, and the filling
// of the search area.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "dosrules/dos_names.h"
#include "platform/dos_services.h"
#include "platform/drive_table.h"
#include "platform/kept_file.h"
#include "platform/entry_attributes.h"
#include "platform/host_calls.h"
#include "platform/host_errors.h"
#include "platform/host_names.h"

namespace kormix::platform {

struct Search {
  uint32_t id = 0;
  char letter = 0;
  DirectoryRef directory;
  dosrules::DosTemplate pattern{};
  uint8_t mask = 0;
  std::string last;  // the DOS name reported last
  bool done = false;
};

class DosSearch {
 public:
  DosSearch(Host host, HostNames& names, DriveTable& drives, KeptFile& kept_file)
      : host_(host), names_(names), drives_(drives), kept_file_(kept_file) {}

  // Find first for a name located up to its last component (not a device):
  // a pattern starts a search of the directory; a name without wildcards is
  // the one entry of that name, whose descriptor, when a current index named
  // a regular file, is kept for the delete that follows in a cleanup.
  // found false: no match ("no more files").
  Problem find_first(const Location& where, uint8_t mask, SearchArea& area, bool& found);

  // Reports dos_name as the one and only match (st null: a device, dated now).
  void report_one(SearchArea& area, const std::string& dos_name, uint8_t attributes, const struct stat* st);
  // Reports the entry dos_name of dir, which st describes and whose stored
  // attributes source reads, when the mask admits it, as the one match of a
  // search for a name without wildcards. found false: the mask or the entry
  // refuses it.
  Problem report_entry(SearchArea& area, const Directory& dir, const struct stat& st, const AttributeSource& source,
                       uint8_t mask, const std::string& dos_name, bool& found);
  // Starts a search of dir's index for pattern under mask and reports its
  // first match (found false: none); single: the search ends after it.
  Problem start(SearchArea& area, char letter, const DirectoryRef& dir, const dosrules::DosTemplate& pattern,
                uint8_t mask, bool single, bool& found);
  // The next match of the search that area names; false when it names none.
  bool next(SearchArea& area, Problem& problem, bool& found);

 private:
  Search& new_search(SearchArea& area);
  // A search that walks the directory's index for pattern under mask.
  Search& new_directory_search(SearchArea& area, char letter, const DirectoryRef& dir,
                               const dosrules::DosTemplate& pattern, uint8_t mask);
  Problem next_match(Search& search, SearchArea& area, bool& found);
  // Names, in area, a search that has nothing more to report.
  void name_finished_search(SearchArea& area);
  void pack_time(time_t when, uint16_t& dos_time, uint16_t& dos_date);
  void fill_area(SearchArea& area, const std::string& dos_name, uint8_t attributes, const struct stat* st);

  struct PackedTime {
    time_t when;
    uint16_t time;
    uint16_t date;
  };

  Host host_;
  HostNames& names_;
  DriveTable& drives_;
  KeptFile& kept_file_;
  std::map<uint32_t, Search> searches_;
  uint32_t next_search_ = 1;
  std::optional<PackedTime> packed_;
};

}  // namespace kormix::platform
