// The per-directory index of DOS names: DOS name to the host entries that
// bear it, built with one directory scan.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace kormix::platform {

class DirectoryIndex {
 public:
  using Entries = std::map<std::string, std::vector<std::string>>;  // DOS name -> host names

  // Scans the directory open on dir_fd once. False with errno set when the
  // directory cannot be read.
  bool build(int dir_fd);

  // Whether the index still describes the directory, given its current
  // change time. An index built in the same clock tick as the directory's
  // last change may miss a later change of that tick, so it is not trusted.
  bool fresh(const struct timespec& ctime) const;
  // Records the directory's change time after the layer's own change.
  void set_change_time(const struct timespec& ctime) { ctime_ = ctime; }

  // The host entries whose DOS name is dos_name, in byte order; null if none.
  const std::vector<std::string>* find(const std::string& dos_name) const;
  // The layer's own creates and deletes (entries without a DOS name are ignored).
  void add(const std::string& host_name);
  void remove(const std::string& host_name);

  const Entries& entries() const { return entries_; }
  std::size_t scans() const { return scans_; }

 private:
  Entries entries_;
  struct timespec ctime_ {};
  bool racy_ = true;
  std::size_t scans_ = 0;
};

}  // namespace kormix::platform
