// The one file whose descriptor the layer keeps from one request to the
// next: a file just closed while empty, or just found by its name. A
// cleanup deletes such a file next, and its find, its identity and
// its delete then use the descriptor instead of walking the name again.
// A file closed empty keeps its sharing lock until then, as if its close
// came a moment later; its find and identity are answered as the file was
// at that moment (the open of the file, or the find, a moment before), and
// the delete, which looks at the name right before its unlink, is the one
// that meets whatever someone else changed meanwhile. The delete may use a
// file the host spells exactly as its DOS name while the name's entry is
// that file; any other only while the directory's index is current and
// unchanged since the file was opened. It is let go as soon as the program
// does anything else with files: every service enters here first (the table
// kKeeps below says which services may keep it), and a find or identity of
// another name lets it go too.
//
// Beside it, the file a find has just reported: the identity asked of that
// name right after it is the one the find saw.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dosrules/dos_names.h"
#include "platform/drive_table.h"
#include "platform/dos_services.h"
#include "platform/handle_table.h"
#include "platform/host_calls.h"
#include "platform/unique_fd.h"

namespace kormix::platform {


struct Kept {
  UniqueFd fd;
  FileIdentity id;
  // The file as the answers about it were based on: the open's look, or
  // the find's.
  struct stat st {};
  DirectoryRef dir;
  dosrules::DosNameText dos_name;
  std::string host_name;
  uint64_t index_stamp = 0;
  // fd's description carries this process's write lock on the file: no
  // other kormix process can hold the file while it is kept.
  bool write_locked = false;
  // The host spells the file exactly as dos_name: it stands for the name
  // while the name's entry is this file, which each use looks at; otherwise
  // while the directory's index is current and unchanged since the open.
  bool exact = false;
};

class KeptFile {
 public:
  explicit KeptFile(Host host) : host_(host) {}

  // Called first by every service, through the layer's one entry path: lets
  // the descriptor go unless the service is one that may use it. Inline: it
  // runs at every service, and most find nothing held.
  void enter(Service service) {
    if (kept_ && !kKeeps[static_cast<std::size_t>(service)]) let_go();
    // What a find saw answers only the identity asked right after it.
    if (service != Service::FileIdentity) seen_.valid = false;
  }
  // Lets the descriptor go now (the name it stood for was changed or left).
  void let_go();

  // The kept file when it stands for dos_name in dir: what its find and
  // identity answer, with no look at the name.
  const Kept* held_for(const Directory& dir, const std::string& dos_name) const;
  // A find or identity of dos_name in dir (dir null: of no such name, a
  // device, a pattern, a name that could not be located): the kept file is
  // let go unless it stands for that name.
  void stay_only_at(const Directory* dir, const std::string& dos_name);
  // The identity of dos_name in dir when the service just before this one
  // was a find that reported it; it answers once.
  std::optional<FileIdentity> take_seen(const Directory& dir, const std::string& dos_name);
  // A find reported the regular file id under dos_name in dir.
  void saw(const Directory& dir, const std::string& dos_name, FileIdentity id);

  // For the delete: the kept descriptor when it may still stand for dos_name in dir: the
  // index is unchanged since the file was opened (whether the directory is
  // too, the caller reads right before its unlink), or (exact) the caller's
  // look at the name is to tell. Otherwise it is let go, so that no other
  // lookup runs while it is held.
  const Kept* kept_for(Directory& dir, const std::string& dos_name);

  // Keeps fd, the last descriptor of a file closed empty and never written
  // through (so its close has nothing to report), when a current index chose
  // the file and nothing this process wrote since can have changed its size;
  // fd_locked: fd holds the sharing lock, which stays with it until the
  // descriptor is let go. True when fd is kept (it is then this unit's to close).
  bool keep_closed(const OpenHandle& closing, FileHandle& file, int fd, bool fd_locked, uint64_t write_generation);
  // Keeps fd of a regular file that a current index named in a find (under
  // index_stamp), st its look through fd; the descriptor kept.
  int keep_found(UniqueFd fd, const struct stat& st, const DirectoryRef& dir, const std::string& dos_name,
                 const std::string& host_name, uint64_t index_stamp);

 private:
  struct Seen {
    bool valid = false;
    uint64_t dir_device = 0;
    uint64_t dir_inode = 0;
    dosrules::DosNameText dos_name;
    FileIdentity id;
  };

  // Which services may use the kept descriptor. A cleanup finds an empty
  // file by its name and deletes it, so the finds, the delete and the
  // lookup of a name's identity may; so may everything that touches no file
  // (the drive, the version, the console output, the environment). Any
  // other file service, the identity of an open handle too, lets it go
  // first, so that no descriptor stands for a name the program has since
  // acted on. Within a service: a find or identity of another name, a find
  // with wildcards and every delete let it go as well.
  static constexpr std::array<bool, static_cast<std::size_t>(Service::Count)> kKeeps = [] {
    std::array<bool, static_cast<std::size_t>(Service::Count)> keeps{};
    for (Service s : {Service::DeleteFile, Service::FindFirst, Service::FindNext, Service::FileIdentity,
                      Service::CurrentDrive, Service::CurrentDirectory,
                      Service::ExtendedError, Service::Version, Service::DirectConsoleOutput,
                      Service::BreakChecking, Service::CriticalErrorHandler, Service::CommandTail,
                      Service::Environment, Service::PendingTermination}) {
      keeps[static_cast<std::size_t>(s)] = true;
    }
    return keeps;
  }();

  Host host_;
  std::optional<Kept> kept_;
  Seen seen_;
};

}  // namespace kormix::platform
