// A host-call table that forwards to another one (normally the real host),
// logs every call, fails chosen calls with an errno and runs chosen actions
// just before or after a call, so that any host failure or any change of
// the tree at a chosen moment can be driven from a unit test.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_calls.h"

namespace kormix::testing {

using platform::host_function_name;
using platform::HostFunction;

// One call as the double saw it: the path it names, or for a call on a
// descriptor the path that descriptor was opened with ("" when unknown).
struct HostCall {
  HostFunction function;
  std::string path;
  int fd = -1;
};

class FaultyHostCalls : public platform::HostCallsWrapper {
 public:
  explicit FaultyHostCalls(platform::HostCalls& target = platform::posix_host_calls())
      : HostCallsWrapper(target) {}

  // Fails call number nth (1-based) among the calls of function, or among
  // all calls when function is empty, with err; with from_then_on also
  // every later call of that function (of any function when empty).
  void fail(std::optional<HostFunction> function, int nth, int err, bool from_then_on = false);
  // Fails every call of function whose path ends with suffix, from the
  // nth such call on (once when !from_then_on).
  // Fails call number first of function (of all calls when empty) with err,
  // and every period-th call after it.
  void fail_every(std::optional<HostFunction> function, int first, int period, int err);
  void fail_on(HostFunction function, const std::string& suffix, int err, int nth = 1, bool from_then_on = false);
  // Runs action once, just before (or just after) the nth call of function
  // whose path ends with suffix.
  void before(HostFunction function, const std::string& suffix, std::function<void()> action, int nth = 1);
  void after(HostFunction function, const std::string& suffix, std::function<void()> action, int nth = 1);

  const std::vector<HostCall>& log() const { return log_; }
  int failed() const { return failed_; }
  int count(HostFunction function) const;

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
  int read_directory(int dir_fd, platform::HostDirEntries& entries) override;
  int syncfs(int fd) override;
  int canonical_path(const char* path, std::string& out) override;
  int working_directory(std::string& out) override;
  int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) override;
  int access(int fd, int mode) override;
  int inode_flags(int fd, int* flags) override;
  int fstatvfs(int fd, struct statvfs* out) override;
  int descriptor_path(int fd, std::string& out) override;

 private:
  struct Rule {
    std::optional<HostFunction> function;
    std::string suffix;  // empty: any path
    int nth = 1;
    int err = 0;
    bool from_then_on = false;
    int seen = 0;
    int period = 0;  // from_then_on: every period-th call after nth (0: every one)
  };
  struct Action {
    HostFunction function;
    std::string suffix;
    int nth = 1;
    bool before = true;
    std::function<void()> run;
    int seen = 0;
    bool done = false;
  };

  // Logs the call and runs the actions due before it; true (with errno
  // set) when a rule fails it.
  bool enter(HostFunction function, const std::string& path, int fd = -1);
  void leave(HostFunction function, const std::string& path);
  template <class Call>
  auto forward(HostFunction function, const std::string& path, int fd, Call call) -> decltype(call());
  std::string path_of(int fd) const;
  std::string path_at(int dir_fd, const char* path) const;
  void opened(int fd, int dir_fd, const char* path);

  std::vector<Rule> rules_;
  std::vector<Action> actions_;
  std::vector<HostCall> log_;
  std::map<HostFunction, int> calls_;
  std::map<int, std::string> paths_;  // descriptor -> the path it was opened with
  int failed_ = 0;
};

}  // namespace kormix::testing
