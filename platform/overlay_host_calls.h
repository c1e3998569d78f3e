// Host calls that change nothing: every query goes to the real file system,
// every change stays in memory, and later queries see real tree plus those
// changes, so that a whole run can be played without touching the tree.
//
// Real files are opened read-only (or O_PATH) only; no lock is ever taken;
// nothing is created, written, truncated, chmod'ed or unlinked for real.
// What only the host can decide (may this directory take a new entry or
// lose one, is the mount read-only, does another process lock the file, is
// it immutable) is asked with read-only queries and answered as the host
// would. A file that exists only in memory gets a real descriptor of
// /dev/null as its stand-in, so its number is a real, closable one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/host_calls.h"

namespace kormix::platform {

// What happened to one host entry, for a caller that explains a run.
struct OverlayEvent {
  enum class Kind {
    Look,    // fstatat or a directory scan's answer for the entry
    Open,    // openat / openat_beneath
    Create,  // an openat with O_CREAT that made the entry in memory
    Unlink,  // unlinkat
    // fstat of a directory's descriptor: the layer reading the directory
    // itself, as it does before an answer of its index (path: the directory)
    DirectoryLook,
    // a lock call or lock probe that the real host refused (error: its
    // errno), or whose probe found another process's lock (error: EAGAIN)
    Lock,
  };
  Kind kind = Kind::Look;
  std::string_view path;  // absolute host path (for a link followed: the target's); valid during the call
  bool ok = false;
  int error = 0;       // errno when !ok
  bool directory = false;
  bool read_only = false;  // a regular file whose owner write bit is clear
  uint64_t length = 0;  // the entry's length as the call saw it
};

class OverlayObserver {
 public:
  virtual ~OverlayObserver() = default;
  virtual void overlay_event(const OverlayEvent& event) = 0;
  // Whether Look events that found their entry are wanted now: building
  // them costs a path each. Failed looks are always reported.
  virtual bool wants_looks() const { return true; }
};

class OverlayHostCalls final : public HostCalls {
 public:
  // real answers every query; the table of this process by default.
  explicit OverlayHostCalls(HostCalls& real = posix_host_calls());
  ~OverlayHostCalls() override;
  OverlayHostCalls(const OverlayHostCalls&) = delete;
  OverlayHostCalls& operator=(const OverlayHostCalls&) = delete;

  void set_observer(OverlayObserver* observer) { observer_ = observer; }
  // The free bytes of the file system of a descriptor (statvfs by default);
  // nothing when the host cannot say. Tests give a small disk here.
  using FreeSpace = std::function<std::optional<uint64_t>(int fd)>;
  void set_free_space(FreeSpace free_space) { free_space_ = std::move(free_space); }
  // How many writes so far made the run's new bytes on a file system more
  // than it had free when first asked: a real run could have met a full disk
  // there. The writes are kept as if they fitted.
  int space_shortfalls() const { return space_shortfalls_; }
  // The last such write: the new bytes on its file system, and what it had free.
  struct SpaceShortfall {
    uint64_t needed = 0;
    uint64_t free = 0;
  };
  SpaceShortfall last_shortfall() const { return last_shortfall_; }

  // The entries of the directory at host path, as the run sees them now.
  int list_directory(const std::string& path, HostDirEntries& entries);
  // The descriptors the overlay holds on behalf of its callers.
  std::size_t open_descriptors() const { return descriptor_count_; }

  // The calls, as the run sees them. The overlay's own calls of these
  // (written this->fstat and so on) see the same view; its calls of the
  // real host go through real_.
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override;
  int openat_beneath(int root_fd, const char* path, int flags) override;
  int close(int fd) override;
  int duplicate(int fd, int lowest) override;
  int fstat(int fd, struct stat* st) override;
  int fstatat(int dir_fd, const char* path, struct stat* st, int flags) override;
  ssize_t read(int fd, void* buffer, std::size_t count) override;
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override;
  ssize_t write(int fd, const void* buffer, std::size_t count) override;
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int ftruncate(int fd, off_t length) override;
  int fchmod(int fd, mode_t mode) override;
  int unlinkat(int dir_fd, const char* path, int flags) override;
  int lock(int fd, int command, struct flock* lock) override;
  ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) override;
  ssize_t getxattrat(int dir_fd, const char* path, const char* name, void* value, std::size_t size) override;
  int read_directory(int dir_fd, HostDirEntries& entries) override;
  int syncfs(int fd) override;
  int canonical_path(const char* path, std::string& out) override;
  int working_directory(std::string& out) override;

 private:
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& id) const { return std::hash<uint64_t>()(id.inode * 31 + id.device); }
  };
  // A file whose bytes live in memory: one the run created, or a real one
  // it changed (which keeps the real identity).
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
  struct DirectoryState {
    // Every name the run changed: a file it made, or null for a name it
    // removed (one look answers both questions).
    std::unordered_map<std::string, FileRef, NameHash, std::equal_to<>> changes;
    std::vector<std::string> created_order;
    const FileRef* change(std::string_view name) const {
      if (changes.empty()) return nullptr;
      auto it = changes.find(name);
      return it == changes.end() ? nullptr : &it->second;
    }
    std::optional<struct timespec> changed;            // its change time since the run's last change
    std::optional<struct timespec> real_ctime;         // its real change time when last asked
    std::optional<int> create_refusal;                 // errno of a create here, once asked (0: allowed)
    std::optional<int> unlink_refusal;
  };
  // An open file description: what dup'ed descriptors share.
  struct Description {
    bool directory = false;
    Identity id;             // the real identity, or the memory file's
    FileRef memory;          // set once the file's bytes live in memory
    int access = O_RDONLY;   // what the caller asked for
    bool append = false;
    uint64_t offset = 0;     // for read/write/lseek of a memory file
    std::string path;        // absolute host path
    short lock_type = F_UNLCK;
    int refs = 0;
    std::optional<struct stat> opened_stat;  // what the open saw, for the caller's first fstat
    DirectoryState* state = nullptr;         // a directory's changes, once it has any
  };
  using DescriptionRef = std::shared_ptr<Description>;

  // An entry's name: the tail of the caller's path, so ending in NUL as the
  // host needs it, and looked up as a view without a copy.
  class EntryName {
   public:
    explicit EntryName(const char* text) : text_(text), size_(std::strlen(text)) {}
    const char* c_str() const { return text_; }
    std::string_view view() const { return {text_, size_}; }
    bool empty() const { return size_ == 0; }

   private:
    const char* text_;
    std::size_t size_;
  };
  struct Parent {
    int fd = -1;  // a descriptor of the directory holding the entry
    bool owned = false;
    EntryName name{""};  // the entry's name in it
  };

  int resolve_parent(int dir_fd, const char* path, Parent& parent);
  void release_parent(Parent& parent);
  bool state_of(int dir_fd, bool make, DirectoryState*& out);
  std::optional<Identity> identity_of_fd(int fd);
  std::string path_of_fd(int fd);
  std::string entry_path(int dir_fd, std::string_view name);
  void entry_path_into(int dir_fd, std::string_view name, std::string& out);
  int open_in(int dir_fd, EntryName name, int flags, mode_t mode);
  int create_in(int dir_fd, DirectoryState& dir, EntryName name, mode_t mode, int flags);
  int unlink_in(int dir_fd, EntryName name);
  static DescriptionRef description_of_open(const struct stat& st, int flags);
  int adopt(int real_fd, DescriptionRef description);
  int write_refusal(int fd, const struct stat& st, int flags, const struct statx* known = nullptr);
  bool read_only_mount(int fd, std::optional<uint64_t> mount);
  int directory_refusal(int dir_fd, DirectoryState& dir, bool unlink);
  void adjust(struct stat& st);
  Description* description_of(int fd);
  MemoryFile* memory_of(Description& d);
  int materialise(int fd, Description& d);
  ssize_t write_memory(Description& d, const void* buffer, std::size_t count, uint64_t at, int fd);
  void note_growth(int fd, uint64_t before, uint64_t after);
  void touch_directory(int dir_fd, DirectoryState& dir);
  void stamp(struct timespec& t) const;
  void emit(OverlayEvent::Kind kind, const std::string& path, bool ok, int error, const struct stat* st);
  // emit for the entry name in dir_fd; builds the path only for an observer.
  void emit_at(OverlayEvent::Kind kind, int dir_fd, std::string_view name, bool ok, int error,
               const struct stat* st);
  bool conflicting_lock(const Description& d, short type, const Description** holder) const;

  HostCalls& real_;
  OverlayObserver* observer_ = nullptr;
  std::string event_path_;  // the path of the event being emitted
  FreeSpace free_space_;
  int space_shortfalls_ = 0;
  SpaceShortfall last_shortfall_;
  std::unordered_map<uint64_t, std::optional<uint64_t>> free_at_start_;  // by device
  std::unordered_map<uint64_t, uint64_t> grown_;                         // new bytes by device
  std::unordered_map<Identity, DirectoryState, IdentityHash> directories_;
  std::unordered_map<Identity, FileRef, IdentityHash> changed_real_;  // real files whose bytes live in memory
  std::unordered_map<Identity, int, IdentityHash> unlinked_names_;   // names of a real file the run removed
  // By descriptor number: descriptors are small and dense, and nearly every
  // call looks one up.
  std::vector<DescriptionRef> descriptors_;
  std::size_t descriptor_count_ = 0;
  const DescriptionRef* slot(int fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < descriptors_.size() && descriptors_[fd] ? &descriptors_[fd]
                                                                                            : nullptr;
  }
  void forget(int fd) {
    if (slot(fd) != nullptr) {
      descriptors_[fd].reset();
      --descriptor_count_;
    }
  }
  mode_t umask_ = 022;
  uid_t euid_ = 0;
  bool overrides_permissions_ = false;
  std::unordered_map<uint64_t, bool> read_only_mounts_;
  uint64_t next_inode_ = 0;
};

}  // namespace kormix::platform
