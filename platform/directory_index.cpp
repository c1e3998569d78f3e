#include "platform/directory_index.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/dos_names.h"

namespace kormix::platform {

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool not_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

}  // namespace

bool DirectoryIndex::build(Host& host, int dir_fd, const struct timespec* own_change) {
  struct stat before {};
  if (host.fstat(dir_fd, &before) != 0) return false;
  // The coarse clock is the one the kernel stamps directory changes with.
  struct timespec scan_start {};
  clock_gettime(CLOCK_REALTIME_COARSE, &scan_start);

  std::vector<HostDirEntry> scanned;
  if (host.read_directory(dir_fd, scanned) != 0) return false;
  // Sized once, for every entry the scan gave: growing a table of 100,000
  // names step by step costs more than the scan itself.
  DosNameTable entries;
  entries.reserve(scanned.size());
  for (HostDirEntry& entry : scanned) {
    if (auto dos = dos_name_of(entry.name)) {
      entries[std::move(*dos)].push_back(IndexedHost{std::move(entry.name), entry.type});
    }
  }
  scanned = {};
  for (auto& [dos, hosts] : entries) {
    if (hosts.size() > 1) {
      std::sort(hosts.begin(), hosts.end(),
                [](const IndexedHost& a, const IndexedHost& b) { return a.name < b.name; });
    }
  }
  by_name_ = std::move(entries);
  order_.clear();
  ordered_ = false;
  ctime_ = before.st_ctim;
  racy_ = not_before(before.st_ctim, scan_start) && !(own_change != nullptr && same_time(before.st_ctim, *own_change));
  built_ = true;
  stamp_ = next_stamp();
  return true;
}

uint64_t DirectoryIndex::next_stamp() {
  static uint64_t last = 0;
  return ++last;
}

bool DirectoryIndex::fresh(const struct timespec& ctime) const {
  return built_ && !racy_ && same_time(ctime, ctime_);
}

const std::vector<IndexedHost>* DirectoryIndex::find(const std::string& dos_name) const {
  auto it = by_name_.find(dos_name);
  return it == by_name_.end() ? nullptr : &it->second;
}

const std::string* DirectoryIndex::next_name(const std::string& after, bool from_start) {
  if (!ordered_) {
    for (const auto& [dos, hosts] : by_name_) order_.insert(dos);
    ordered_ = true;
  }
  auto it = from_start ? order_.begin() : order_.upper_bound(after);
  return it == order_.end() ? nullptr : &*it;
}

void DirectoryIndex::add(const std::string& host_name, unsigned char type) {
  auto dos = dos_name_of(host_name);
  if (!dos) return;
  stamp_ = next_stamp();
  auto [it, inserted] = by_name_.try_emplace(*dos);
  if (inserted && ordered_) order_.insert(*dos);
  auto& hosts = it->second;
  auto at = std::lower_bound(hosts.begin(), hosts.end(), host_name,
                             [](const IndexedHost& a, const std::string& b) { return a.name < b; });
  if (at == hosts.end() || at->name != host_name) {
    hosts.insert(at, IndexedHost{host_name, type});
  } else {
    at->type = type;
  }
}

void DirectoryIndex::remove(const std::string& host_name) {
  auto dos = dos_name_of(host_name);
  if (!dos) return;
  stamp_ = next_stamp();
  auto it = by_name_.find(*dos);
  if (it == by_name_.end()) return;
  auto& hosts = it->second;
  hosts.erase(std::remove_if(hosts.begin(), hosts.end(), [&](const IndexedHost& h) { return h.name == host_name; }),
              hosts.end());
  if (hosts.empty()) {
    by_name_.erase(it);
    if (ordered_) order_.erase(*dos);
  }
}

}  // namespace kormix::platform
