#include "platform/dos_search.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "dosrules/dos_names.h"
#include "platform/dos_devices.h"
#include "platform/dos_patterns.h"
#include "platform/entry_attributes.h"

namespace kormix::platform {

namespace {

constexpr std::size_t kMaxSearches = 64;
constexpr uint32_t kSearchMagic = 0x314B4D4B;  // "KMK1"
// A search that reported its one match names no entry of the table: the
// next find next answers "no more files" all the same.
constexpr uint32_t kFinishedSearch = 0;

}  // namespace

void DosSearch::pack_time(time_t when, uint16_t& dos_time, uint16_t& dos_date) {
  // Files made together share their second: the conversion is made once.
  if (packed_ && packed_->when == when) {
    dos_time = packed_->time;
    dos_date = packed_->date;
    return;
  }
  struct tm local {};
  localtime_r(&when, &local);
  int year = local.tm_year + 1900;
  if (year < 1980) {
    dos_time = 0;
    dos_date = (1 << 5) | 1;
  } else {
    if (year > 2107) year = 2107;
    dos_time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    dos_date = static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  }
  packed_ = PackedTime{when, dos_time, dos_date};
}

void DosSearch::fill_area(SearchArea& area, const std::string& dos_name, uint8_t attributes, const struct stat* st) {
  area.attribute = attributes;
  if (st != nullptr) {
    pack_time(st->st_mtime, area.time, area.date);
    area.size = st->st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st->st_size);
  } else {
    pack_time(std::time(nullptr), area.time, area.date);
    area.size = 0;
  }
  area.name.fill(0);
  std::memcpy(area.name.data(), dos_name.data(), std::min(dos_name.size(), area.name.size() - 1));
}

namespace {

bool mask_admits(uint8_t attributes, uint8_t mask) {
  const uint8_t special = attribute::kHidden | attribute::kSystem | attribute::kDirectory;
  return (attributes & special & ~mask) == 0;
}

// The directory a failure of its scan names: its path below the root.
std::string_view name_of(const Directory& dir) {
  if (dir.host_path.empty()) return ".";
  return dir.host_path;
}

// Where the attributes of entry in dir are read.
AttributeSource source_of(const Directory& dir, const HostEntry& entry) {
  return entry.link ? AttributeSource{entry.target.get()}
                    : AttributeSource{-1, dir.fd.get(), entry.host_name.c_str()};
}

}  // namespace

void DosSearch::report_one(SearchArea& area, const std::string& dos_name, uint8_t attributes,
                           const struct stat* st) {
  name_finished_search(area);
  fill_area(area, dos_name, attributes, st);
}

Problem DosSearch::report_entry(SearchArea& area, const Directory& dir, const struct stat& st,
                                const AttributeSource& source, uint8_t mask, const std::string& dos_name,
                                bool& found) {
  found = false;
  int err = 0;
  std::optional<uint8_t> attributes = entry_attributes(host_, st, source, err);
  if (err != 0) return vanished(err) ? Problem{} : Problem::search(err, HostFunction::Unknown, dos_name);
  if (!attributes || !mask_admits(*attributes, mask)) return Problem{};
  name_finished_search(area);
  fill_area(area, dos_name, *attributes, &st);
  if (S_ISREG(st.st_mode)) kept_file_.saw(dir, dos_name, identity_of(st));
  found = true;
  return Problem{};
}

Problem DosSearch::find_first(const Location& where, uint8_t mask, SearchArea& area, bool& found) {
  found = false;
  Drive* drive = where.drive;
  const DirectoryRef& dir = where.dir;
  if (where.wildcard) {
    kept_file_.let_go();
    auto pattern = pattern_template(where.last);
    if (!pattern) return Problem::dos(dos_error::kPathNotFound);
    if (int err = names_.fresh_index(*dir); err != 0) return Problem::search(err, HostFunction::Unknown, name_of(*dir));
    return start(area, drive->letter, dir, *pattern, mask, false, found);
  }
  if (!where.name) return Problem::dos(dos_error::kPathNotFound);
  const dosrules::DosTemplate* t = &*where.name;
  const std::string& dos_name = where.name_text;
  // A file the layer holds is answered as it was a moment ago; the
  // attribute is read through its descriptor.
  if (const Kept* kept = kept_file_.held_for(*dir, dos_name)) {
    return report_entry(area, *dir, kept->st, AttributeSource{kept->fd.get()}, mask, dos_name, found);
  }
  HostEntry entry;
  int err = 0;
  switch (names_.lookup(*drive, *dir, *t, dos_name, entry, err, false)) {
    case Lookup::Missing:
      return Problem{};
    case Lookup::HostError:
      if (vanished(err)) return Problem{};
      return Problem::search(err, HostFunction::Unknown, dos_name);
    case Lookup::Ambiguous:
      // Listed once, under its DOS name, as a search for it would list it.
      return start(area, drive->letter, dir, *t, mask, true, found);
    case Lookup::Found:
      break;
  }
  if (entry.refused || is_system_entry(entry.st)) return Problem{};
  if (!entry.stat_known && S_ISREG(entry.st.st_mode)) {
    // A regular file that a current index named is opened for reading and
    // kept, so that the delete which follows in a cleanup needs no second
    // walk of its name. A file that cannot be opened is looked at instead.
    UniqueFd fd(host_.openat(dir->fd.get(), entry.host_name.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC),
                host_.calls());
    if (!fd) {
      if (vanished(errno)) return Problem{};
      // Refused, a link after all, or no descriptor left: the look below answers.
      if (!look_instead_of_open(errno)) return Problem::search(errno, HostFunction::Openat, entry.host_name);
    } else if (host_.fstat(fd.get(), &entry.st) != 0) {
      return Problem::search(errno, HostFunction::Fstat, entry.host_name);
    }
    if (fd && S_ISREG(entry.st.st_mode)) {
      const int kept =
          kept_file_.keep_found(std::move(fd), entry.st, dir, dos_name, entry.host_name, entry.index_stamp);
      return report_entry(area, *dir, entry.st, AttributeSource{kept}, mask, dos_name, found);
    }
  }
  if (!entry.stat_known) {
    if (host_.fstatat(dir->fd.get(), entry.host_name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (vanished(errno)) return Problem{};
      return Problem::search(errno, HostFunction::Fstatat, entry.host_name);
    }
    entry.stat_known = true;
    err = names_.describe(*drive, *dir, entry);
    if (err) return Problem::search(err, HostFunction::Unknown, entry.host_name);
    if (entry.refused || is_system_entry(entry.st)) return Problem{};
  }
  return report_entry(area, *dir, entry.st, source_of(*dir, entry), mask, dos_name, found);
}

Problem DosSearch::start(SearchArea& area, char letter, const DirectoryRef& dir, const dosrules::DosTemplate& pattern,
                         uint8_t mask, bool single, bool& found) {
  Search& search = new_directory_search(area, letter, dir, pattern, mask);
  Problem problem = next_match(search, area, found);
  if (single) search.done = true;
  return problem;
}

bool DosSearch::next(SearchArea& area, Problem& problem, bool& found) {
  uint32_t magic = 0;
  uint32_t id = 0;
  std::memcpy(&magic, area.reserved.data(), 4);
  std::memcpy(&id, area.reserved.data() + 4, 4);
  if (magic != kSearchMagic) return false;
  found = false;
  problem = Problem{};
  if (id == kFinishedSearch) return true;
  auto it = searches_.find(id);
  if (it == searches_.end()) return false;
  problem = next_match(it->second, area, found);
  return true;
}

void DosSearch::name_finished_search(SearchArea& area) {
  area.reserved.fill(0);
  std::memcpy(area.reserved.data(), &kSearchMagic, 4);
  std::memcpy(area.reserved.data() + 4, &kFinishedSearch, 4);
}

Search& DosSearch::new_search(SearchArea& area) {
  if (searches_.size() >= kMaxSearches) searches_.erase(searches_.begin());
  if (next_search_ == kFinishedSearch) ++next_search_;
  uint32_t id = next_search_++;
  Search& search = searches_[id];
  search.id = id;
  area.reserved.fill(0);
  std::memcpy(area.reserved.data(), &kSearchMagic, 4);
  std::memcpy(area.reserved.data() + 4, &id, 4);
  return search;
}

// A search that walks the directory's index for pattern under mask.
Search& DosSearch::new_directory_search(SearchArea& area, char letter, const DirectoryRef& dir,
                                        const dosrules::DosTemplate& pattern, uint8_t mask) {
  Search& search = new_search(area);
  search.letter = letter;
  search.directory = dir;
  search.pattern = pattern;
  search.mask = mask;
  return search;
}


// Reports the next DOS name after search.last that matches, in ascending
// byte order; found stays false when none is left. Every host failure but
// an entry that vanished since the scan ends the search as a failure.
Problem DosSearch::next_match(Search& search, SearchArea& area, bool& found) {
  found = false;
  Drive* drive = drives_.drive_of(search.letter);
  if (search.done || drive == nullptr) return Problem{};
  Directory& dir = *search.directory;
  if (int err = names_.fresh_index(dir); err != 0) return Problem::search(err, HostFunction::Unknown, name_of(dir));
  const bool exact = std::find(search.pattern.begin(), search.pattern.end(), '?') == search.pattern.end();
  // A name without wildcards has one place in the index: no order is needed.
  std::string dos_name = exact ? dosrules::name_text(search.pattern) : search.last;
  bool first = search.last.empty();
  // Every name the pattern matches begins with the bytes of its name part
  // before the first wildcard (less trailing blanks, which a name's text
  // drops): the walk starts at them and ends past them, so that a pattern
  // costs its own names, not the directory's.
  std::size_t lead_size = 0;
  while (lead_size < 8 && search.pattern[lead_size] != '?') ++lead_size;
  while (lead_size > 0 && search.pattern[lead_size - 1] == ' ') --lead_size;
  const std::string_view lead(search.pattern.data(), lead_size);
  while (true) {
    if (exact) {
      if (!first) break;
    } else {
      std::optional<std::string> next =
          first && !lead.empty() ? dir.index->first_name_from(lead) : dir.index->next_name(dos_name, first);
      if (!next || std::string_view(*next).substr(0, lead.size()) != lead) break;
      dos_name = std::move(*next);
    }
    first = false;
    auto t = dosrules::template_of(dos_name);
    if (!t || !template_matches(search.pattern, *t)) continue;
    // Copied, so that the names stay valid whatever happens to the index.
    const std::vector<IndexedHost> hosts = dir.index->find(dos_name).copy();
    if (hosts.empty()) continue;
    for (const IndexedHost& host : hosts) {
      HostEntry entry;
      if (host_.fstatat(dir.fd.get(), host.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (vanished(errno)) continue;
        return Problem::search(errno, HostFunction::Fstatat, host.name);
      }
      entry.host_name = host.name;
      if (int err = names_.describe(*drive, dir, entry); err != 0) {
        return Problem::search(err, HostFunction::Unknown, host.name);
      }
      if (entry.refused || is_system_entry(entry.st)) continue;
      int err = 0;
      std::optional<uint8_t> attributes = entry_attributes(host_, entry.st, source_of(dir, entry), err);
      if (err != 0) {
        if (vanished(err)) continue;  // gone since the scan, as a failed look above
        return Problem::search(err, HostFunction::Unknown, host.name);
      }
      if (!attributes || !mask_admits(*attributes, search.mask)) continue;
      search.last = dos_name;
      fill_area(area, dos_name, *attributes, &entry.st);
      // A name with two host files is ambiguous: its identity is not this one's.
      if (hosts.size() == 1 && S_ISREG(entry.st.st_mode)) kept_file_.saw(dir, dos_name, identity_of(entry.st));
      found = true;
      return Problem{};
    }
  }
  search.done = true;
  return Problem{};
}

}  // namespace kormix::platform
