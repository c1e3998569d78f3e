// The per-directory index of DOS names: DOS name to the host entries that
// bear it, built with one directory scan.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host_calls.h"

namespace kormix::platform {

// A host entry of the index: its name and its type as the directory scan
// reported it (a DT_ value; DT_UNKNOWN when the file system does not say).
struct IndexedHost {
  std::string name;
  unsigned char type;
  bool operator==(const std::string& other) const { return name == other; }
};

// DOS names are at most 12 bytes: folded a word at a time they hash for a
// fraction of the library's byte-wise hash, at every build, lookup and
// change of the index. Not noexcept on purpose: the library then keeps each
// entry's hash beside it, and a lookup compares those instead of hashing
// and comparing the names of every entry in the bucket's chain again.
struct DosNameHash {
  std::size_t operator()(const std::string& name) const {
    constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;
    const char* p = name.data();
    std::size_t n = name.size();
    uint64_t h = n;
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      h = (h ^ word) * kMix;
      h ^= h >> 32;
    }
    uint64_t tail = 0;
    for (std::size_t i = 0; i < n; ++i) tail |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ tail) * kMix;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
using DosNameTable = std::unordered_map<std::string, std::vector<IndexedHost>, DosNameHash>;

class DirectoryIndex {
 public:
  // Scans the directory open on dir_fd once, through host. False with errno set when the
  // directory cannot be read. own_change, when given, is the directory's
  // change time right after the caller's own last change: a scan in that
  // clock tick is trusted, as the index kept under the caller's own changes
  // is.
  bool build(Host& host, int dir_fd, const struct timespec* own_change = nullptr);

  // Whether the index still describes the directory, given its current
  // change time. An index built in the same clock tick as the directory's
  // last change may miss a later change of that tick, so it is not trusted.
  bool fresh(const struct timespec& ctime) const;
  // Records the directory's change time after the layer's own change.
  void set_change_time(const struct timespec& ctime) {
    ctime_ = ctime;
    stamp_ = next_stamp();
  }
  // Changes whenever the index is built or changed: an answer taken from it
  // under one stamp holds while the stamp and the directory's change time do.
  uint64_t stamp() const { return stamp_; }

  // The host entries whose DOS name is dos_name, in byte order; null if none.
  const std::vector<IndexedHost>* find(const std::string& dos_name) const;
  // The first DOS name after `after` in ascending byte order (from the first
  // one when from_start), or null when none is left.
  const std::string* next_name(const std::string& after, bool from_start);
  // The layer's own creates and deletes (entries without a DOS name are ignored).
  void add(const std::string& host_name, unsigned char type);
  void remove(const std::string& host_name);

  std::size_t size() const { return by_name_.size(); }

 private:
  // Lookups by name cost O(1), so that a sweep of N names stays linear; the
  // byte order that searches need is sorted only once a search asks for it.
  static uint64_t next_stamp();

  DosNameTable by_name_;
  std::set<std::string> order_;
  bool ordered_ = false;
  struct timespec ctime_ {};
  bool racy_ = true;
  bool built_ = false;
  uint64_t stamp_ = 0;
};

}  // namespace kormix::platform
