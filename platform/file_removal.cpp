#include "platform/file_removal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/dos_names.h"
#include "platform/entry_attributes.h"
#include "platform/unique_fd.h"

namespace kormix::platform {

Problem FileRemover::remove(const Location& where) {
  Drive* drive = where.drive;
  const DirectoryRef& dir = where.dir;
  const DosTemplate* t = &*where.name;
  HostEntry entry;
  const std::string dos_name = name_text(*t);
  const Kept* kept = shortcut_.kept_for(*dir, dos_name);
  if (kept != nullptr) {
    entry.host_name = kept->host_name;
    if (host_.fstat(kept->fd.get(), &entry.st) != 0) return Problem::host(errno);
  } else if (const Problem problem = names_.find_existing(*drive, *dir, *t, entry); !problem.ok()) {
    return problem;
  }
  if (entry.refused || S_ISDIR(entry.st.st_mode) || is_system_entry(entry.st) || is_read_only(entry.st)) {
    return Problem::dos(dos_error::kAccessDenied);
  }
  // Another kormix process holding the file open refuses the delete, as
  // MS-DOS file sharing does.
  FileIdentity id = identity_of(entry.st);
  int busy = 0;
  if (kept != nullptr) {
    busy = sharing_.test_unused(id, kept->fd.get());
  } else if (sharing_.held(id)) {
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
  const bool index_was_current = names_.index_is_current(*dir);
  const Problem problem = last_closed_.check_before_unlink(*drive, *dir, dos_name, entry);
  if (!problem.ok()) return problem;
  if (host_.unlinkat(dir->fd.get(), entry.host_name.c_str(), 0) != 0) {
    return Problem::host(errno);
  }
  shortcut_.let_go();
  names_.note_change(*dir, entry.host_name, false, index_was_current);
  return Problem{};
}

}  // namespace kormix::platform
