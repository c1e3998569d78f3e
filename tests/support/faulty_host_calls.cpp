/*
 * Puts an injecting layer in front of the host's file calls, so that a test can fail a chosen call
 * with a chosen errno or run an action just before or after it. forward() gives the calls their
 * common path: enter() logs, runs before-actions and checks the rules, then the target is called,
 * and leave() runs the after-actions. close() takes these steps itself. Suffixes can match calls
 * on descriptors because opened(), duplicate() and close() keep paths_ up to date.
 */
#include "support/faulty_host_calls.h"

#include <cerrno>

namespace kormix::testing {

namespace {

// The size test comes first because the subtraction would wrap for a suffix longer than the text.
// An empty suffix matches every path.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void FaultyHostCalls::fail(std::optional<HostFunction> function, int nth, int err, bool from_then_on) {
  rules_.push_back(Rule{function, "", nth, err, from_then_on, 0, 0});
}

// With first 3 and period 4, the calls numbered 3, 7, 11 and so on fail; a period of 0 fails every
// call from first on.
void FaultyHostCalls::fail_every(std::optional<HostFunction> function, int first, int period, int err) {
  rules_.push_back(Rule{function, "", first, err, true, 0, period});
}

// A rule with a suffix counts only the matching calls that reach it after it was added, whereas
// the rules of fail() go by the running totals, which include earlier calls.
void FaultyHostCalls::fail_on(HostFunction function, const std::string& suffix, int err, int nth, bool from_then_on) {
  rules_.push_back(Rule{function, suffix, nth, err, from_then_on, 0, 0});
}

void FaultyHostCalls::before(HostFunction function, const std::string& suffix, std::function<void()> action,
                             int nth) {
  actions_.push_back(Action{function, suffix, nth, true, std::move(action), 0, false});
}

void FaultyHostCalls::after(HostFunction function, const std::string& suffix, std::function<void()> action,
                            int nth) {
  actions_.push_back(Action{function, suffix, nth, false, std::move(action), 0, false});
}

int FaultyHostCalls::count(HostFunction function) const {
  auto it = calls_.find(function);
  return it == calls_.end() ? 0 : it->second;
}

std::string FaultyHostCalls::path_of(int fd) const {
  auto it = paths_.find(fd);
  return it == paths_.end() ? std::string() : it->second;
}

// With descriptor 5 recorded as /data, the name a.txt gives /data/a.txt. An absolute name is kept
// as it is, and under AT_FDCWD or an unrecorded descriptor a relative name stays relative. Nothing
// is resolved, so a suffix is matched against the caller's spelling.
std::string FaultyHostCalls::path_at(int dir_fd, const char* path) const {
  std::string name = path == nullptr ? std::string() : std::string(path);
  if (!name.empty() && name.front() == '/') return name;
  std::string dir = dir_fd == AT_FDCWD ? std::string() : path_of(dir_fd);
  return dir.empty() ? name : dir + "/" + name;
}

void FaultyHostCalls::opened(int fd, int dir_fd, const char* path) {
  if (fd >= 0) paths_[fd] = path_at(dir_fd, path);
}

bool FaultyHostCalls::enter(HostFunction function, const std::string& path, int fd) {
  log_.push_back(HostCall{function, path, fd});
  const int nth_of_function = ++calls_[function];
  const int nth_of_all = static_cast<int>(log_.size());
  // Actions come before the rules, so one runs even for a call that a rule then fails. Only
  // before-actions are counted here; leave() counts the others.
  for (Action& a : actions_) {
    if (a.done || a.function != function || !ends_with(path, a.suffix)) continue;
    if (a.before && ++a.seen == a.nth) {
      a.done = true;
      int saved = errno;
      a.run();
      errno = saved;
    }
  }
  for (Rule& r : rules_) {
    if (r.function && *r.function != function) continue;
    if (!r.suffix.empty() && !ends_with(path, r.suffix)) continue;
    // A suffix rule advances its own counter; without a suffix, n is the number among the
    // function's calls or, with no function either, among all calls. A rule that fires returns at
    // once, so later suffix rules do not count that call.
    const int n = r.suffix.empty() ? (r.function ? nth_of_function : nth_of_all) : ++r.seen;
    if (n == r.nth || (r.from_then_on && n > r.nth && (r.period == 0 || (n - r.nth) % r.period == 0))) {
      ++failed_;
      errno = r.err;
      return true;
    }
  }
  return false;
}

// Reached only when no rule failed the call, but also when the target itself failed. If a rule
// fails the first matching call, an after-action with nth 2 therefore runs at the third match.
void FaultyHostCalls::leave(HostFunction function, const std::string& path) {
  for (Action& a : actions_) {
    if (a.done || a.before || a.function != function || !ends_with(path, a.suffix)) continue;
    if (++a.seen == a.nth) {
      a.done = true;
      // The caller has yet to read the errno the target left, and the action may make host calls
      // of its own.
      int saved = errno;
      a.run();
      errno = saved;
    }
  }
}

// The result type follows the call, so an injected -1 comes out as int, ssize_t or off_t as
// needed. The target is then not called, and output arguments stay as they were.
template <class Call>
auto FaultyHostCalls::forward(HostFunction function, const std::string& path, int fd, Call call)
    -> decltype(call()) {
  if (enter(function, path, fd)) return static_cast<decltype(call())>(-1);
  auto result = call();
  leave(function, path);
  return result;
}

int FaultyHostCalls::openat(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd = forward(HostFunction::Openat, path_at(dir_fd, path), -1,
                   [&] { return target().openat(dir_fd, path, flags, mode); });
  opened(fd, dir_fd, path);
  return fd;
}

int FaultyHostCalls::openat_beneath(int root_fd, const char* path, int flags) {
  int fd = forward(HostFunction::OpenatBeneath, path_at(root_fd, path), -1,
                   [&] { return target().openat_beneath(root_fd, path, flags); });
  opened(fd, root_fd, path);
  return fd;
}

int FaultyHostCalls::close(int fd) {
  // Copied before the entry is erased, since leave() still needs the path to match after-actions.
  const std::string path = path_of(fd);
  // A close that is failed still closes, as the host's does: the double
  // must not leak what the layer gave up.
  if (enter(HostFunction::Close, path, fd)) {
    int saved = errno;
    target().close(fd);
    paths_.erase(fd);
    errno = saved;
    return -1;
  }
  int rc = target().close(fd);
  paths_.erase(fd);
  leave(HostFunction::Close, path);
  return rc;
}

int FaultyHostCalls::duplicate(int fd, int lowest) {
  int copy = forward(HostFunction::Duplicate, path_of(fd), fd, [&] { return target().duplicate(fd, lowest); });
  // The copy takes over the source's path, so suffixes match calls on either descriptor, and
  // closing one leaves the other's entry.
  if (copy >= 0) paths_[copy] = path_of(fd);
  return copy;
}

int FaultyHostCalls::fstat(int fd, struct stat* st) {
  return forward(HostFunction::Fstat, path_of(fd), fd, [&] { return target().fstat(fd, st); });
}

int FaultyHostCalls::fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  return forward(HostFunction::Fstatat, path_at(dir_fd, path), dir_fd,
                 [&] { return target().fstatat(dir_fd, path, st, flags); });
}

ssize_t FaultyHostCalls::read(int fd, void* buffer, std::size_t count) {
  return forward(HostFunction::Read, path_of(fd), fd, [&] { return target().read(fd, buffer, count); });
}

ssize_t FaultyHostCalls::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return forward(HostFunction::Pread, path_of(fd), fd, [&] { return target().pread(fd, buffer, count, offset); });
}

ssize_t FaultyHostCalls::write(int fd, const void* buffer, std::size_t count) {
  return forward(HostFunction::Write, path_of(fd), fd, [&] { return target().write(fd, buffer, count); });
}

ssize_t FaultyHostCalls::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  return forward(HostFunction::Pwrite, path_of(fd), fd,
                 [&] { return target().pwrite(fd, buffer, count, offset); });
}

off_t FaultyHostCalls::lseek(int fd, off_t offset, int whence) {
  return forward(HostFunction::Lseek, path_of(fd), fd, [&] { return target().lseek(fd, offset, whence); });
}

int FaultyHostCalls::ftruncate(int fd, off_t length) {
  return forward(HostFunction::Ftruncate, path_of(fd), fd, [&] { return target().ftruncate(fd, length); });
}

int FaultyHostCalls::fchmod(int fd, mode_t mode) {
  return forward(HostFunction::Fchmod, path_of(fd), fd, [&] { return target().fchmod(fd, mode); });
}

// Paths recorded for open descriptors stay, so later calls on a file removed here still match by
// its old name.
int FaultyHostCalls::unlinkat(int dir_fd, const char* path, int flags) {
  return forward(HostFunction::Unlinkat, path_at(dir_fd, path), dir_fd,
                 [&] { return target().unlinkat(dir_fd, path, flags); });
}

int FaultyHostCalls::lock(int fd, int command, struct flock* lock) {
  return forward(HostFunction::Lock, path_of(fd), fd, [&] { return target().lock(fd, command, lock); });
}

ssize_t FaultyHostCalls::fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return forward(HostFunction::Fgetxattr, path_of(fd), fd, [&] { return target().fgetxattr(fd, name, value, size); });
}

ssize_t FaultyHostCalls::getxattrat(int dir_fd, const char* path, const char* name, void* value, std::size_t size) {
  return forward(HostFunction::Getxattrat, path_at(dir_fd, path), dir_fd,
                 [&] { return target().getxattrat(dir_fd, path, name, value, size); });
}

int FaultyHostCalls::read_directory(int dir_fd, platform::HostDirEntries& entries) {
  return forward(HostFunction::ReadDirectory, path_of(dir_fd), dir_fd,
                 [&] { return target().read_directory(dir_fd, entries); });
}

int FaultyHostCalls::syncfs(int fd) {
  return forward(HostFunction::Syncfs, path_of(fd), fd, [&] { return target().syncfs(fd); });
}

int FaultyHostCalls::canonical_path(const char* path, std::string& out) {
  // The path is matched as given and, unlike in path_at(), must not be null, because it is turned
  // directly into a std::string.
  return forward(HostFunction::CanonicalPath, path, -1, [&] { return target().canonical_path(path, out); });
}

int FaultyHostCalls::working_directory(std::string& out) {
  // There is no path to match, so a rule or action with a non-empty suffix does not apply to this
  // call; fail() can still hit it.
  return forward(HostFunction::WorkingDirectory, "", -1, [&] { return target().working_directory(out); });
}

int FaultyHostCalls::statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) {
  return forward(HostFunction::Statx, path_at(dir_fd, path), dir_fd,
                 [&] { return target().statx(dir_fd, path, flags, mask, out); });
}

int FaultyHostCalls::access(int fd, int mode) {
  return forward(HostFunction::Access, path_of(fd), fd, [&] { return target().access(fd, mode); });
}

int FaultyHostCalls::inode_flags(int fd, int* flags) {
  return forward(HostFunction::InodeFlags, path_of(fd), fd, [&] { return target().inode_flags(fd, flags); });
}

int FaultyHostCalls::fstatvfs(int fd, struct statvfs* out) {
  return forward(HostFunction::Fstatvfs, path_of(fd), fd, [&] { return target().fstatvfs(fd, out); });
}

// Matching uses the path the double recorded for the descriptor, not the one the target writes to
// out.
int FaultyHostCalls::descriptor_path(int fd, std::string& out) {
  return forward(HostFunction::DescriptorPath, path_of(fd), fd, [&] { return target().descriptor_path(fd, out); });
}

}  // namespace kormix::testing
