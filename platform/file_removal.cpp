#include "platform/file_removal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "dosrules/dos_names.h"
#include "platform/entry_attributes.h"
#include "platform/unique_fd.h"

namespace kormix::platform {

Problem FileRemover::remove(const Location& where) {
  const Problem problem = remove_now(where);
  // The kept descriptor, and the lock a file closed empty keeps with it,
  // never outlive the delete of its name, whatever that answered.
  kept_file_.let_go();
  return problem;
}

Problem FileRemover::remove_now(const Location& where) {
  Drive* drive = where.drive;
  const DirectoryRef& dir = where.dir;
  const dosrules::DosTemplate* t = &*where.name;
  const std::string& dos_name = where.name_text;
  if (const Kept* kept = kept_file_.kept_for(*dir, dos_name)) {
    bool elsewhere = false;
    const Problem problem = remove_kept(*drive, *dir, dos_name, *kept, elsewhere);
    if (!elsewhere) return problem;
    // The name no longer leads to the kept file: it is deleted as a name
    // never seen before, with every check of that road.
    kept_file_.let_go();
  }
  HostEntry entry;
  if (const Problem problem = names_.find_existing(*drive, *dir, *t, dos_name, entry); !problem.ok()) return problem;
  if (entry.refused || S_ISDIR(entry.st.st_mode) || is_system_entry(entry.st) || is_read_only(entry.st)) {
    return Problem::dos(dos_error::kAccessDenied);
  }
  // Another kormix process holding the file open refuses the delete, as
  // MS-DOS file sharing does.
  FileIdentity id = identity_of(entry.st);
  int busy = 0;
  if (sharing_.held(id)) {
    busy = sharing_.test_unused(id, -1);
  } else {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd probe(names_.open_entry(*drive, *dir, entry, flags), host_.calls());
    // A file that is gone is for the unlink to report; a file that cannot
    // be asked about counts as held: the check fails closed.
    if (probe) {
      busy = sharing_.test_unused(id, probe.get());
    } else if (errno != ENOENT) {
      busy = errno;
    }
  }
  if (busy != 0) return Problem::dos(dos_error::kAccessDenied, dos_error::kSharingViolation);
  if (const Problem problem = last_closed_.check_before_unlink(*drive, *dir, dos_name, entry); !problem.ok()) {
    return problem;
  }
  // Read right before the unlink: a change by someone else until then
  // shows, and makes the index go.
  const bool index_was_current = names_.index_is_current(*dir);
  return unlink(*dir, entry.host_name, index_was_current);
}

// The kept descriptor is the file the name stood for when the directory
// last changed; the look at the name right before the unlink shows what
// the entry is now.
Problem FileRemover::remove_kept(Drive& drive, Directory& dir, const std::string& dos_name, const Kept& kept,
                                 bool& elsewhere) {
  // While this process holds the write lock, no other kormix process can
  // hold the file; a kept reader's lock leaves that to be asked.
  if (!kept.write_locked) {
    if (sharing_.test_unused(kept.id, kept.fd.get()) != 0) {
      return Problem::dos(dos_error::kAccessDenied, dos_error::kSharingViolation);
    }
  }
  HostEntry entry;
  if (const Problem problem = last_closed_.look(drive, dir, kept.host_name, entry); !problem.ok()) {
    // A kept file that is gone leaves the name to the lookup.
    elsewhere = problem.host_errno == ENOENT;
    return problem;
  }
  // A file the index chose stands for the name only while nobody else has
  // changed the directory (an exact spelling made since would win): read
  // after the look, right before the unlink, this is also the read that
  // keeps the index across it.
  bool index_was_current = false;
  if (!kept.exact) {
    index_was_current = names_.index_is_current(dir);
    if (!index_was_current) {
      elsewhere = true;
      return Problem{};
    }
  }
  const bool same_file = !entry.refused && identity_of(entry.st) == kept.id;
  if (kept.exact && !same_file) {
    elsewhere = true;
    return Problem{};
  }
  if (same_file && (!S_ISREG(entry.st.st_mode) || is_read_only(entry.st))) return Problem::dos(dos_error::kAccessDenied);
  if (const Problem problem = last_closed_.check_looked(dir, dos_name, entry); !problem.ok()) return problem;
  // The name no longer leads to the kept file of the index (another was put
  // in its place in the clock tick of the directory's last look): refused as
  // a file in use, the answer a stranger's file met right before its unlink gets.
  if (!same_file) return Problem::dos(dos_error::kAccessDenied, dos_error::kSharingViolation);
  if (kept.exact) index_was_current = names_.index_is_current(dir);
  return unlink(dir, kept.host_name, index_was_current);
}

Problem FileRemover::unlink(Directory& dir, const std::string& host_name, bool index_was_current) {
  if (host_.unlinkat(dir.fd.get(), host_name.c_str(), 0) != 0) {
    return Problem::host(errno, HostFunction::Unlinkat, host_name);
  }
  // The file is gone, and the delete must say so: the upkeep cannot fail.
  names_.note_change(dir, host_name, false, index_was_current);
  return Problem{};
}

}  // namespace kormix::platform
