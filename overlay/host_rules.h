// What the host would refuse the run, found with read-only queries of the
// real host-call table, each rule written once: who this process is to the
// file system (read once), read-only mounts (asked once per mount),
// immutable and append-only inodes, and the free space of each file system.
//
// A refusal is the errno the host would answer; 0 allows. A query of the
// host that fails is the answer too: its errno is returned as the refusal.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "overlay/overlay_host_calls.h"
#include "overlay/run_changes.h"
#include "platform/host_calls.h"

namespace kormix::platform::overlay {

// This process as the host's file-system checks see it.
struct Credentials {
  uid_t uid = 0;  // the file-system ids, the ones permission checks use
  gid_t gid = 0;
  std::vector<gid_t> groups;
  mode_t umask = 022;
  bool dac_override = false;     // CAP_DAC_OVERRIDE: permission bits do not stop it
  bool dac_read_search = false;  // CAP_DAC_READ_SEARCH: read bits do not
  bool fowner = false;           // CAP_FOWNER: nor owners, in sticky directories and for modes
  bool in_group(gid_t gid) const;
};

struct InodeFlags {
  bool immutable = false;
  bool append = false;
};

// The real attributes of the directory open on dir_fd (AT_FDCWD too).
int stat_of_directory(Host& host, int dir_fd, struct stat& st);
// The stat form of a statx answer.
void stat_of(const struct statx& sx, struct stat& st);

class HostRules {
 public:
  explicit HostRules(HostCalls& real);
  // The default free space asks through this object's host.
  HostRules(const HostRules&) = delete;
  HostRules& operator=(const HostRules&) = delete;

  // Read from the host the first time a rule needs them; null (errno set)
  // when the host cannot tell, and then asked again next time.
  const Credentials* credentials();

  // An open with flags that writes, of the real file st open on fd; known:
  // its statx when the caller asked already.
  int write_refusal(int fd, const struct stat& st, int flags, const struct statx* known);
  // An open with flags of a file the run made (its attributes st).
  int made_open_refusal(const struct stat& st, int flags);
  // Any change of the entries of the real directory open on dir_fd, which
  // its mount decides before anything else (even whether the name exists);
  // the answer is kept in dir.
  int mount_refusal(int dir_fd, DirectoryChanges& dir);
  // A new entry (unlink: the removal of one) in the real directory open on
  // dir_fd; the answer is kept in dir.
  int entries_refusal(int dir_fd, DirectoryChanges& dir, bool unlink);
  // The removal of the real entry st, its inode flags held, from the real
  // directory open on dir_fd, once the directory takes removals at all; its
  // attributes are asked once and kept in dir.
  int unlink_refusal(int dir_fd, DirectoryChanges& dir, const struct stat& st, const InodeFlags& held);
  // fchmod of the file st open on fd; real: a file of the tree, not one
  // the run made.
  int chmod_refusal(int fd, const struct stat& st, bool real);

  // The flags of the entry name in dir_fd ("": dir_fd's own file), of type
  // (S_IFREG...); known: its statx when the caller asked already.
  int inode_flags(int dir_fd, const char* name, mode_t type, const struct statx* known, InodeFlags& out);
  // statx of the entry name in dir_fd ("": dir_fd's own file), not
  // following a last link. 0 with have false where the host has no statx.
  int ask_statx(int dir_fd, const char* name, unsigned int mask, struct statx& out, bool& have);

  void set_free_space(OverlayHostCalls::FreeSpace free_space) { free_space_ = std::move(free_space); }
  // Before the run's first new bytes on device (a file system of which fd
  // is a descriptor, -1: unknown): its free space is asked once.
  void before_growth(uint64_t device, int fd);
  // A file on device grew from before to after bytes.
  void grew(uint64_t device, uint64_t before, uint64_t after);
  int shortfalls() const { return shortfalls_; }
  OverlayHostCalls::SpaceShortfall last_shortfall() const { return last_shortfall_; }

 private:
  int read_only_mount(int fd, const struct statx* known, bool& read_only);
  int read_credentials();

  Host host_;
  std::optional<Credentials> credentials_;
  std::unordered_map<uint64_t, bool> read_only_mounts_;  // by mount id
  OverlayHostCalls::FreeSpace free_space_;
  std::unordered_map<uint64_t, std::optional<uint64_t>> free_at_start_;  // by device
  std::unordered_map<uint64_t, uint64_t> grown_;                         // new bytes by device
  int shortfalls_ = 0;
  OverlayHostCalls::SpaceShortfall last_shortfall_;
};

}  // namespace kormix::platform::overlay
