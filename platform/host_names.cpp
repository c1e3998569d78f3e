#include "platform/host_names.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "platform/dos_patterns.h"

namespace kormix::platform {

namespace {

constexpr std::size_t kMaxDirectoryCache = 256;
constexpr std::size_t kFailedProbesBeforeIndex = 8;
// Own changes in a row that an index may go unused before it is let go: a
// list of names that keep needing it never meets them, a list that needed it
// once (for its record) pays its upkeep only this often.
constexpr std::size_t kUnusedChangesBeforeDrop = 16;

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

// to = from, for the short texts a locate keeps: appended to the emptied
// string, which keeps its buffer, without the general assignment's checks
// for overlap and reallocation.
void copy_text(std::string& to, std::string_view from) {
  to.clear();
  to.append(from);
}

}  // namespace

const HostNames::ComponentFacts& HostNames::facts_of(const std::string& last) {
  ComponentFacts& facts = last_facts_;
  if (facts.known && facts.text == last) return facts;
  facts.known = true;
  copy_text(facts.text, last);
  facts.wildcard = false;
  facts.device.reset();
  facts.name.reset();
  if (!last.empty()) {
    // A template holds no wildcard: only a text that has none is looked
    // through for one.
    facts.name = template_of(last);
    facts.wildcard = !facts.name && has_wildcard(last);
    // A device name stays the device whatever its extension holds, a
    // pattern too ("NUL.*"), as on MS-DOS.
    facts.device = reserved_device(last);
  }
  return facts;
}

Problem HostNames::locate_anew(const std::string& name) {
  located_in_root_ = false;
  Location& out = located_;
  // Emptied in place, so that its strings keep their buffers.
  // (A field added to Location stops the build at its definition.)
  out.drive = nullptr;
  out.dir.reset();
  out.device.reset();
  out.last.clear();
  out.wildcard = false;
  out.name.reset();
  out.name_text.clear();
  DosPath path = parse_dos_path(name, drives_.current_letter(), current_directory_of_);
  out.drive = drives_.drive_of(path.letter);
  const ComponentFacts& facts = facts_of(path.last);
  out.wildcard = facts.wildcard;
  Problem problem;
  out.device = device_of(path, facts.device, out.drive, problem);
  if (out.device || !problem.ok()) return problem;
  if (out.drive == nullptr || path.last.empty()) return Problem::dos(dos_error::kPathNotFound);
  if (path.directories.empty()) {
    out.dir = out.drive->root;  // the walk of a name in the root asks nothing
  } else {
    problem = walk(*out.drive, path, out.dir);
    if (!problem.ok()) return problem;
  }
  if (!out.wildcard && facts.name) {
    out.name = facts.name;
    DosNameText text;
    copy_text(out.name_text, name_text_into(*facts.name, text));
  }
  out.last = std::move(path.last);
  located_in_root_ = path.directories.empty();
  if (located_in_root_) copy_text(located_name_, name);
  return Problem{};
}

Problem HostNames::find_existing(Drive& drive, Directory& dir, const DosTemplate& name, const std::string& text,
                                 HostEntry& entry, bool need_stat) {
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

int HostNames::open_entry(Drive& drive, Directory& dir, const HostEntry& entry, int flags) {
  return entry.link ? host_.openat_beneath(drive.root->fd.get(), dir.path_of(entry.host_name).c_str(), flags)
                    : host_.openat(dir.fd.get(), entry.host_name.c_str(), flags | O_NOFOLLOW);
}

int HostNames::fresh_index(Directory& dir) {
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

bool HostNames::index_is_current(Directory& dir) {
  // A directory without an index has nothing to keep: its own changes cost
  // no look at its state.
  if (!dir.index) return false;
  struct stat st {};
  return host_.fstat(dir.fd.get(), &st) == 0 && dir.index->fresh(st.st_ctim);
}

void HostNames::note_change(Directory& dir, const std::string& host_name, bool added,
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

int HostNames::describe(Drive& drive, Directory& dir, HostEntry& entry) {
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
Lookup HostNames::lookup_indexed(Drive& drive, Directory& dir, const DosTemplate& name, const std::string& exact,
                                HostEntry& entry, int& err, bool need_stat) {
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
    DosNameText lower;
    chosen = hosts.position_of(lower_case_text_into(name, lower));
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

Lookup HostNames::lookup(Drive& drive, Directory& dir, const DosTemplate& name, HostEntry& entry, int& err,
                        bool need_stat) {
  return lookup(drive, dir, name, name_text(name), entry, err, need_stat);
}

Lookup HostNames::lookup(Drive& drive, Directory& dir, const DosTemplate& name, const std::string& exact,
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
    fresh_index(dir);  // without it, the probes below answer all the same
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
      lower = lower_case_text(name);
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
  err = fresh_index(dir);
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

Problem HostNames::walk(Drive& drive, const DosPath& path, DirectoryRef& out) {
  DirectoryRef dir = drive.root;
  for (std::string_view component : path.directories) {
    if (has_wildcard(component)) return Problem::dos(dos_error::kPathNotFound);
    auto name = template_of(component);
    if (!name) return Problem::dos(dos_error::kPathNotFound);
    HostEntry entry;
    int err = 0;
    switch (lookup(drive, *dir, *name, entry, err)) {
      case Lookup::Missing:
        return Problem::dos(dos_error::kPathNotFound);
      case Lookup::Ambiguous:
        return Problem::dos(dos_error::kAccessDenied);
      case Lookup::HostError:
        return walk_problem(err, false, false, HostFunction::Unknown, component);
      case Lookup::Found:
        break;
    }
    if (entry.refused) return Problem::dos(dos_error::kAccessDenied);
    if (!S_ISDIR(entry.st.st_mode)) return Problem::dos(dos_error::kPathNotFound);
    std::string host_path = dir->path_of(entry.host_name);
    auto cached = drive.directories.find(host_path);
    if (cached != drive.directories.end() && cached->second->device == static_cast<uint64_t>(entry.st.st_dev) &&
        cached->second->inode == static_cast<uint64_t>(entry.st.st_ino)) {
      dir = cached->second;
      continue;
    }
    const int fd = open_entry(drive, *dir, entry, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return walk_problem(errno, true, entry.link, open_call(entry), entry.host_name);
    auto next = std::make_shared<Directory>();
    next->fd = UniqueFd(fd, host_.calls());
    struct stat st {};
    if (host_.fstat(fd, &st) != 0) return Problem::host(errno, HostFunction::Fstat, host_path);
    next->device = static_cast<uint64_t>(st.st_dev);
    next->inode = static_cast<uint64_t>(st.st_ino);
    next->host_path = std::move(host_path);
    if (drive.directories.size() >= kMaxDirectoryCache) drive.directories.clear();
    drive.directories[next->host_path] = next;
    dir = std::move(next);
  }
  out = std::move(dir);
  return Problem{};
}

// A reserved device name as the last component, in an existing directory
// or in the "d:NAME" form that needs no drive.
std::optional<DosDevice> HostNames::device_of(const DosPath& path, std::optional<DosDevice> reserved, Drive* drive,
                                              Problem& problem) {
  if (!reserved) return std::nullopt;
  if (path.device_form) return reserved;
  if (drive == nullptr) {
    problem = Problem::dos(dos_error::kPathNotFound);
    return std::nullopt;
  }
  DirectoryRef dir;
  problem = walk(*drive, path, dir);
  if (!problem.ok()) return std::nullopt;
  return reserved;
}

}  // namespace kormix::platform
