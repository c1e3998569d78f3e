// The run's changes as data: the files it made or changed, the names it
// removed, the directories' new change times. No host call is made here;
// the overlay asks the host and hands the answers in.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/host_calls.h"

namespace kormix::platform::overlay {

struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};
struct IdentityHash {
  std::size_t operator()(const Identity& id) const { return std::hash<uint64_t>()(id.inode * 31 + id.device); }
};
inline Identity identity_of(const struct stat& st) {
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A file whose bytes live in memory: one the run created, or a real one it
// changed (which keeps the real identity).
struct MemoryFile {
  std::string bytes;
  struct stat st {};
  bool from_real = false;
};
using FileRef = std::shared_ptr<MemoryFile>;

// Entry names are looked up as the views the calls have, never copied.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

// The run's changes to one real directory.
struct DirectoryChanges {
  // Every name the run changed: a file it made, or null for a name it
  // removed (one look answers both questions).
  std::unordered_map<std::string, FileRef, NameHash, std::equal_to<>> changes;
  std::vector<std::string> created_order;
  const FileRef* change(std::string_view name) const {
    if (changes.empty()) return nullptr;
    auto it = changes.find(name);
    return it == changes.end() ? nullptr : &it->second;
  }
  std::optional<struct timespec> changed;     // its change time since the run's last change
  std::optional<struct timespec> real_ctime;  // its real change time when last asked
  // The host's answer (an errno; 0: allowed) to a new entry here and to the
  // removal of one, kept with the directory as nothing the run does changes it.
  std::optional<int> mount_refusal;
  std::optional<int> create_refusal;
  std::optional<int> unlink_refusal;
  std::optional<struct stat> real_st;  // its real attributes, once a removal needed them
};

// The attributes a new file of the run gets from its creator and directory.
struct NewFile {
  mode_t mode = 0;  // the permission bits, umask applied
  uid_t uid = 0;
  gid_t gid = 0;
};

class RunChanges {
 public:
  // The changes of the directory id; null when the run has none there,
  // unless make (then a new, empty record). The records stay in place.
  DirectoryChanges* directory(const Identity& id, bool make);
  // The memory copy of the real file id, once the run changed it.
  FileRef changed_real(const Identity& id) const;
  // A copy of the real file st, without its bytes (the caller's to fill);
  // keep_copy makes it the file the run sees from then on.
  FileRef copy_real(const struct stat& st);
  void keep_copy(const Identity& id, FileRef file) { changed_real_[id] = std::move(file); }

  // Makes the regular file name in dir (whose attributes are dir_st).
  FileRef make_file(DirectoryChanges& dir, const struct stat& dir_st, std::string_view name, const NewFile& attributes);
  // Removes the name of a file the run made.
  void remove_made(DirectoryChanges& dir, std::string_view name, MemoryFile& file);
  // Removes the name of the real entry st.
  void remove_real(DirectoryChanges& dir, std::string_view name, const struct stat& st);

  // A real answer about an entry, turned into what the run sees.
  void adjust(struct stat& st);
  // The entries of a real directory scan, with the run's changes there.
  static void merge(const DirectoryChanges& dir, HostDirEntries& entries);

  // The changes of a file's bytes and mode, with the times the host sets.
  static void write(MemoryFile& file, uint64_t at, const void* buffer, std::size_t count);
  static void truncate(MemoryFile& file, uint64_t length);
  static void truncate_made(MemoryFile& file);
  static void change_mode(MemoryFile& file, mode_t mode);

 private:
  void touch(DirectoryChanges& dir);

  std::unordered_map<Identity, DirectoryChanges, IdentityHash> directories_;
  std::unordered_map<Identity, FileRef, IdentityHash> changed_real_;  // real files whose bytes live in memory
  std::unordered_map<Identity, int, IdentityHash> unlinked_names_;   // names of a real file the run removed
  uint64_t next_inode_ = 0;
};

// Whether a is later than b.
inline bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace kormix::platform::overlay
