// The overlay's facade, private to the library: it wires the run's changes,
// the descriptor table and the host's rules into the calls. Its opens and
// looks are in overlay_opens.cpp and overlay_looks.cpp, its changes in
// overlay_changes.cpp.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>

#include "overlay/descriptor_table.h"
#include "overlay/host_rules.h"
#include "overlay/overlay_host_calls.h"
#include "overlay/run_changes.h"
#include "platform/host_calls.h"

namespace kormix::platform::overlay {

inline bool writes(int flags) { return !(flags & O_PATH) && (flags & O_ACCMODE) != O_RDONLY; }
inline bool special_name(std::string_view name) { return name.empty() || name == "." || name == ".."; }
// The read-only form of an open: the overlay never holds a real file open
// for writing, whatever the caller asked for.
int read_only_flags(int flags);

class Overlay final : public OverlayHostCalls {
 public:
  explicit Overlay(HostCalls& real) : host_(real), rules_(real) {}
  ~Overlay() override;
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  void set_observer(OverlayObserver* observer) override { observer_ = observer; }
  void set_free_space(FreeSpace free_space) override { rules_.set_free_space(std::move(free_space)); }
  int space_shortfalls() const override { return rules_.shortfalls(); }
  SpaceShortfall last_shortfall() const override { return rules_.last_shortfall(); }
  int list_directory(const std::string& path, HostDirEntries& entries) override;
  std::size_t open_descriptors() const override { return descriptors_.size(); }

  // The calls, as the run sees them. The overlay's own calls of these
  // (written this->fstat and so on) see the same view; its calls of the
  // real host go through host_, which retries each one on EINTR, so that
  // no interruption of one of them is ever the answer of the whole call.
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
  // The overlay's own queries of the host are not the run's: these answer
  // the real tree, as the layer never asks them.
  int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) override;
  int access(int fd, int mode) override;
  int inode_flags(int fd, int* flags) override;
  int fstatvfs(int fd, struct statvfs* out) override;
  int descriptor_path(int fd, std::string& out) override;

 private:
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
  // The changes of the directory open on dir_fd (null: none, unless make);
  // false (errno set) when the host cannot identify the directory.
  bool changes_of(int dir_fd, bool make, DirectoryChanges*& out);
  // The real attributes of the directory open on dir_fd (AT_FDCWD too).
  int real_stat_of_directory(int dir_fd, struct stat& st);
  // Before a change in dir: its real change time, which the change moves on.
  int know_real_ctime(int dir_fd, DirectoryChanges& dir);
  int path_of_fd(int fd, std::string& out);
  int entry_path_into(int dir_fd, std::string_view name, std::string& out);
  int open_in(int dir_fd, EntryName name, int flags, mode_t mode);
  int open_made(int dir_fd, std::string_view name, const FileRef& made, int flags);
  int open_real(int dir_fd, EntryName name, int flags);
  int create_in(int dir_fd, DirectoryChanges& dir, EntryName name, mode_t mode, int flags);
  int unlink_in(int dir_fd, EntryName name);
  int unlink_real(int dir_fd, DirectoryChanges& dir, EntryName name);
  int refuse_open(int real_fd, const std::string& path, int refusal, const struct stat* st);
  MemoryFile* memory_of(Description& d);
  int materialise(int fd, Description& d);
  ssize_t write_memory(Description& d, const void* buffer, std::size_t count, uint64_t at, int fd);
  int placeholder();
  void emit(OverlayEvent::Kind kind, const std::string& path, bool ok, int error, const struct stat* st);
  // Tells the observer of a lock answer the real host refused, and fails with it.
  int lock_refused(const std::string& path, int err);
  // emit for the entry name in dir_fd; builds the path only for an observer.
  void emit_at(OverlayEvent::Kind kind, int dir_fd, std::string_view name, bool ok, int error,
               const struct stat* st);
  int fail(int err) {
    errno = err;
    return -1;
  }

  Host host_;
  RunChanges changes_;
  DescriptorTable descriptors_;
  HostRules rules_;
  OverlayObserver* observer_ = nullptr;
  std::string event_path_;  // the path of the event being emitted
};

}  // namespace kormix::platform::overlay
