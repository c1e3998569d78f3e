// Deleting a file by its name: the last checks before the unlink, which
// keep data safe. The file must be one DOS may delete (not read-only, no
// directory, no system entry), no other process may hold it open (a file
// that cannot be asked about counts as held), and when it is the file this
// process closed last, it must be that very file, unchanged.
#pragma once

#include "platform/closed_file.h"
#include "platform/kept_file.h"
#include "platform/file_sharing.h"
#include "platform/host_calls.h"
#include "platform/host_errors.h"
#include "platform/host_names.h"

namespace kormix::platform {

class FileRemover {
 public:
  FileRemover(Host host, HostNames& names, FileSharing& sharing, KeptFile& kept_file,
              LastClosedFile& last_closed)
      : host_(host), names_(names), sharing_(sharing), kept_file_(kept_file), last_closed_(last_closed) {}

  // Deletes the file of where, a name without wildcards located in its
  // directory (where.name set), and records the change in the directory's
  // index. The kept descriptor is let go on every road.
  Problem remove(const Location& where);

 private:
  Problem remove_now(const Location& where);
  // elsewhere: the name no longer leads to the kept file, and nothing was done.
  Problem remove_kept(Drive& drive, Directory& dir, const std::string& dos_name, const Kept& kept, bool& elsewhere);
  Problem unlink(Directory& dir, const std::string& host_name, bool index_was_current);

  Host host_;
  HostNames& names_;
  FileSharing& sharing_;
  KeptFile& kept_file_;
  LastClosedFile& last_closed_;
};

}  // namespace kormix::platform
