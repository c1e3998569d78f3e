#include "platform/host_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/dos_names.h"
#include "platform/host_errors.h"

namespace kormix::platform {

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool not_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

}  // namespace

bool DirectoryIndex::build(int dir_fd) {
  struct stat before {};
  if (retry_interrupted([&] { return fstat(dir_fd, &before); }) != 0) return false;
  // The coarse clock is the one the kernel stamps directory changes with.
  struct timespec scan_start {};
  clock_gettime(CLOCK_REALTIME_COARSE, &scan_start);

  int scan_fd = retry_interrupted([&] { return openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (scan_fd < 0) return false;
  DIR* dir = fdopendir(scan_fd);
  if (dir == nullptr) {
    int saved = errno;
    close(scan_fd);
    errno = saved;
    return false;
  }
  Entries fresh_entries;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    auto dos = dos_name_of(name);
    if (dos) fresh_entries[*dos].push_back(std::move(name));
  }
  int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    errno = read_error;
    return false;
  }
  for (auto& [dos, hosts] : fresh_entries) std::sort(hosts.begin(), hosts.end());
  entries_ = std::move(fresh_entries);
  ctime_ = before.st_ctim;
  racy_ = not_before(before.st_ctim, scan_start);
  ++scans_;
  return true;
}

bool DirectoryIndex::fresh(const struct timespec& ctime) const {
  return scans_ > 0 && !racy_ && same_time(ctime, ctime_);
}

const std::vector<std::string>* DirectoryIndex::find(const std::string& dos_name) const {
  auto it = entries_.find(dos_name);
  return it == entries_.end() ? nullptr : &it->second;
}

void DirectoryIndex::add(const std::string& host_name) {
  auto dos = dos_name_of(host_name);
  if (!dos) return;
  auto& hosts = entries_[*dos];
  auto at = std::lower_bound(hosts.begin(), hosts.end(), host_name);
  if (at == hosts.end() || *at != host_name) hosts.insert(at, host_name);
}

void DirectoryIndex::remove(const std::string& host_name) {
  auto dos = dos_name_of(host_name);
  if (!dos) return;
  auto it = entries_.find(*dos);
  if (it == entries_.end()) return;
  auto& hosts = it->second;
  hosts.erase(std::remove(hosts.begin(), hosts.end(), host_name), hosts.end());
  if (hosts.empty()) entries_.erase(it);
}

}  // namespace kormix::platform
