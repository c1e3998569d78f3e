#include "platform/name_lookup.h"

#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "dosrules/dos_names.h"
#include "platform/directory_index.h"

namespace kormix::platform {

namespace {

constexpr std::size_t kFailedProbesBeforeIndex = 8;

// The st_mode type bits of a directory scan's entry type; 0 when the scan
// gives none that can be used without asking the disk.
mode_t mode_of_type(unsigned char type) {
  switch (type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;  // a link, or a file system that does not say
  }
}

}  // namespace

Problem NameLookup::find_existing(Drive& drive, Directory& dir, const dosrules::DosTemplate& name,
                                  const std::string& text, HostEntry& entry, bool need_stat) {
  int err = 0;
  switch (lookup(drive, dir, name, text, entry, err, need_stat)) {
    case Lookup::Missing:
      return Problem::dos(dos_error::kFileNotFound);
    case Lookup::Ambiguous:
      return Problem::dos(dos_error::kAccessDenied);
    case Lookup::HostError:
      return Problem::host(err, HostFunction::Unknown, text);
    case Lookup::Found:
      break;
  }
  return Problem{};
}

int NameLookup::open_entry(Drive& drive, Directory& dir, const HostEntry& entry, int flags) {
  return entry.link ? host_.openat_beneath(drive.root->fd.get(), dir.path_of(entry.host_name).c_str(), flags)
                    : host_.openat(dir.fd.get(), entry.host_name.c_str(), flags | O_NOFOLLOW);
}

int NameLookup::describe(Drive& drive, Directory& dir, HostEntry& entry) {
  if (!S_ISLNK(entry.st.st_mode)) return 0;
  entry.link = true;
  if (!openat2_available_) {
    entry.refused = true;
    return 0;
  }
  int fd = host_.openat_beneath(drive.root->fd.get(), dir.path_of(entry.host_name).c_str(), O_PATH);
  if (fd < 0) {
    int err = errno;
    if (err == ENOSYS) openat2_available_ = false;
    if (err != ENOSYS && !refuses_link(err)) return err;
    entry.refused = true;
    return 0;
  }
  entry.target = UniqueFd(fd, host_.calls());
  if (host_.fstat(fd, &entry.st) != 0) return errno;
  return 0;
}

// Answers from an index that the directory already has. Only what the index
// says exists is used: Missing here means "ask the disk". Rule 1 needs no
// freshness test, since an entry of the exact spelling wins whatever else
// exists: its look at the entry is the whole answer. Rules 2 and 3 need the
// index to be current, so that an exact spelling made by someone else since
// is not passed over. An entry chosen by a current index is the one the name
// stands for; without need_stat its type is taken from the index too, and
// the disk is not asked at all.
Lookup NameLookup::lookup_indexed(Drive& drive, Directory& dir, const dosrules::DosTemplate& name,
                                  const std::string& exact, HostEntry& entry, int& err, bool need_stat) {
  const IndexedHosts hosts = dir.index->find(exact);
  if (hosts.empty()) return Lookup::Missing;
  std::size_t chosen = hosts.position_of(exact);
  const bool has_exact = chosen != IndexedHosts::npos;
  bool current = false;
  if (!has_exact) {
    struct stat st {};
    if (host_.fstat(dir.fd.get(), &st) != 0) {
      err = errno;
      return Lookup::HostError;
    }
    current = dir.index->fresh(st.st_ctim);
    if (!current) return Lookup::Missing;
    dir.unused_changes = 0;
  }
  if (!has_exact) {
    dosrules::DosNameText lower;
    chosen = hosts.position_of(dosrules::lower_case_text_into(name, lower));
    if (chosen == IndexedHosts::npos) {
      if (hosts.size() > 1) return Lookup::Ambiguous;
      chosen = 0;
    }
  }
  hosts.name_into(chosen, entry.host_name);
  if (current) entry.index_stamp = dir.index->stamp();
  if (current && !need_stat) {
    if (mode_t mode = mode_of_type(hosts.type_of(chosen)); mode != 0) {
      entry.st.st_mode = mode;
      entry.stat_known = false;
      return Lookup::Found;
    }
  }
  if (host_.fstatat(dir.fd.get(), entry.host_name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      err = errno;
      return Lookup::HostError;
    }
    entry = HostEntry{};
    return Lookup::Missing;  // the index is behind: the disk decides
  }
  err = describe(drive, dir, entry);
  return err ? Lookup::HostError : Lookup::Found;
}

Lookup NameLookup::lookup(Drive& drive, Directory& dir, const dosrules::DosTemplate& name, const std::string& exact,
                         HostEntry& entry, int& err, bool need_stat) {
  // An index already at hand spares the failed probes of the spellings that
  // do not exist; without one, a rule 1 or rule 2 hit needs no directory scan.
  // A failed probe costs the kernel more than a look into an index, so a
  // directory where rule 1 keeps failing gets one; a stale one is built
  // again only once as many probes have failed as it has entries, so that
  // the scans never cost more than the probes they spare.
  ++dir.lookups;
  if (dir.failed_probes >= kFailedProbesBeforeIndex &&
      dir.failed_probes >= (dir.index ? dir.index->size() : dir.dropped_index_size)) {
    dir.failed_probes = 0;
    upkeep_.fresh_index(dir);  // without it, the probes below answer all the same
  }
  if (dir.index) {
    Lookup answer = lookup_indexed(drive, dir, name, exact, entry, err, need_stat);
    if (answer != Lookup::Missing) return answer;
    entry = HostEntry{};
    err = 0;
  }
  // The lower-case spelling is written out only once the exact one missed.
  std::string lower;
  for (const std::string* spelling : std::array<const std::string*, 2>{&exact, &lower}) {
    if (spelling == &lower) {
      lower = dosrules::lower_case_text(name);
      if (lower == exact) break;
      ++dir.failed_probes;
    }
    if (host_.fstatat(dir.fd.get(), spelling->c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A hit of rule 1 takes back a miss: a directory whose names mostly
      // hit it never needs an index, nor the time of its own changes.
      if (spelling == &exact && dir.failed_probes > 0) --dir.failed_probes;
      entry.host_name = *spelling;
      err = describe(drive, dir, entry);
      return err ? Lookup::HostError : Lookup::Found;
    }
    if (errno != ENOENT) {
      err = errno;
      return Lookup::HostError;
    }
  }
  err = upkeep_.fresh_index(dir);
  if (err) return Lookup::HostError;
  const IndexedHosts hosts = dir.index->find(exact);
  std::optional<std::string> only;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    IndexedHost host = hosts[i];
    if (host.name == exact || host.name == lower) continue;  // just seen missing: the index is behind
    if (only) return Lookup::Ambiguous;
    only = std::move(host.name);
  }
  if (!only) return Lookup::Missing;
  if (host_.fstatat(dir.fd.get(), only->c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Lookup::Missing;
    err = errno;
    return Lookup::HostError;
  }
  entry.host_name = std::move(*only);
  err = describe(drive, dir, entry);
  return err ? Lookup::HostError : Lookup::Found;
}

}  // namespace kormix::platform
