#include "platform/host_names.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "dosrules/dos_names.h"
#include "platform/dos_patterns.h"

namespace kormix::platform {

namespace {

constexpr std::size_t kMaxDirectoryCache = 256;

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
    facts.name = dosrules::template_of(last);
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
    dosrules::DosNameText text;
    copy_text(out.name_text, dosrules::name_text_into(*facts.name, text));
  }
  out.last = std::move(path.last);
  located_in_root_ = path.directories.empty();
  if (located_in_root_) copy_text(located_name_, name);
  return Problem{};
}











Problem HostNames::walk(Drive& drive, const DosPath& path, DirectoryRef& out) {
  DirectoryRef dir = drive.root;
  for (std::string_view component : path.directories) {
    if (has_wildcard(component)) return Problem::dos(dos_error::kPathNotFound);
    auto name = dosrules::template_of(component);
    if (!name) return Problem::dos(dos_error::kPathNotFound);
    HostEntry entry;
    int err = 0;
    switch (lookup_.lookup(drive, *dir, *name, dosrules::name_text(*name), entry, err)) {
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
    const int fd = lookup_.open_entry(drive, *dir, entry, O_PATH | O_DIRECTORY | O_CLOEXEC);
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
