// Opening files of a drive as handles: an existing entry with the access
// asked, or a new file under its DOS name. Besides the checks of DOS
// (read-only, directories, system entries) it keeps what the host could
// otherwise break: what was opened is what decides, a hard-linked file is
// never opened for writing, and every handle holds the sharing lock.
#pragma once

#include <cstdint>
#include <string>

#include "dosrules/dos_names.h"
#include "platform/drive_table.h"
#include "platform/file_sharing.h"
#include "platform/handle_io.h"
#include "platform/handle_table.h"
#include "platform/host_calls.h"
#include "platform/host_errors.h"
#include "platform/host_names.h"

namespace kormix::platform {

class FileOpener {
 public:
  FileOpener(Host host, HostNames& names, FileSharing& sharing, HandleIo& io, HandleTable& handles)
      : host_(host), names_(names), sharing_(sharing), io_(io), handles_(handles) {}

  // Opens entry, found as dos_name in dir of drive, with access 0 (read),
  // 1 (write) or 2 (both) as a new handle of the table, numbered out; after
  // a failure the table is as it was.
  Problem open_existing(Drive& drive, const DirectoryRef& dir, HostEntry& entry, uint8_t access,
                        const std::string& dos_name, Handle& out);
  // Makes the file name in dir (its host spelling in lower case), read-only
  // when attribute says so, and opens it for reading and writing as a new
  // handle, numbered out. appeared: the name was taken meanwhile, and
  // nothing was made.
  Problem create_new(Drive& drive, const DirectoryRef& dir, const dosrules::DosTemplate& name, uint8_t attribute,
                     bool& appeared, Handle& out);

 private:
  Host host_;
  HostNames& names_;
  FileSharing& sharing_;
  HandleIo& io_;
  HandleTable& handles_;
};

}  // namespace kormix::platform
