// The per-directory index of DOS names: DOS name to the host entries that
// bear it, built with one directory scan.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dosrules/dos_names.h"
#include "platform/host_calls.h"

namespace kormix::platform {

// A host entry of the index: its name and its type as the directory scan
// reported it (a DT_ value; DT_UNKNOWN when the file system does not say).
struct IndexedHost {
  std::string name;
  unsigned char type;
  bool operator==(std::string_view other) const { return name == other; }
};

class DirectoryIndex;

// The host entries that bear one DOS name, in byte order of their names.
// A view into the index: valid until the index next changes.
class IndexedHosts {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // The i-th host entry, i < size().
  IndexedHost operator[](std::size_t i) const;
  // The i-th host entry's name, written into out (its buffer kept), and its type.
  void name_into(std::size_t i, std::string& out) const;
  unsigned char type_of(std::size_t i) const;
  // Where the host entry spelled host_name stands; npos when none is.
  std::size_t position_of(std::string_view host_name) const;
  // All of them, copied out of the index.
  std::vector<IndexedHost> copy() const;

 private:
  friend class DirectoryIndex;
  const DirectoryIndex* index_ = nullptr;
  uint32_t entry_ = 0;
  std::size_t count_ = 0;
};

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

  // The host entries whose DOS name is dos_name; empty if none.
  IndexedHosts find(std::string_view dos_name) const;
  // The first DOS name after `after` in ascending byte order (from the first
  // one when from_start), or nothing when none is left.
  std::optional<std::string> next_name(std::string_view after, bool from_start);
  // The first DOS name not below lowest in that order, or nothing.
  std::optional<std::string> first_name_from(std::string_view lowest);
  // The layer's own creates and deletes (entries without a DOS name are ignored).
  void add(const std::string& host_name, unsigned char type);
  void remove(const std::string& host_name);

  // The number of DOS names.
  std::size_t size() const { return live_; }

 private:
  friend class IndexedHosts;
  // A DOS name is at most 12 bytes and never holds a NUL: zero-padded, it
  // compares as a fixed key, and its byte order is that of the text.
  using Key = std::array<char, 12>;
  static_assert(std::is_same_v<Key, decltype(dosrules::DosNameText::bytes)>, "a DOS name's text is its key");
  enum class Form : uint8_t {
    kCased,  // one host entry, spelled as the DOS name with the letters of `spelling`'s low bits in
             // lower case; its top bits hold the length
    kNamed,  // one host entry, its name `spelling` bytes long at `where` in names_
    kShared,  // two or more host entries, in shared_[where]
    kFree,   // no DOS name (its key is kept while the order may still list it)
  };
  // 20 bytes: the index of a directory of 8.3 names holds no string at all.
  struct Entry {
    Key key;
    uint32_t where;
    uint16_t spelling;
    uint8_t type;
    Form form;
  };

  static constexpr unsigned kLengthShift = 12;

  static uint64_t next_stamp();
  static bool key_of(std::string_view dos_name, Key& key);
  static std::size_t home_of(const Key& key, std::size_t slots);

  std::size_t slot_of(const Key& key) const;
  void grow_slots(std::size_t slots);
  void erase_slot(std::size_t slot);
  static std::size_t cased_spelling_of(const Entry& entry, char* out);
  bool spells(const Entry& entry, std::string_view host_name) const;
  static bool spells_plain(const Entry& entry, uint16_t lowered);
  void spell(const Entry& entry, std::string& out) const;
  IndexedHost inline_host(const Entry& entry) const;
  void set_inline(Entry& entry, std::string_view dos_name, std::string_view host_name, unsigned char type);
  // Adds host_name under its DOS name dos. lowered, when given, says that
  // host_name is dos with the letters of those bits in lower case.
  void insert(const dosrules::DosNameText& dos, std::string_view host_name, unsigned char type,
              std::optional<uint16_t> lowered = std::nullopt);
  // The order's upkeep (directory_order.cpp) of an entry added or given up.
  void order_added(uint32_t id);
  void free_entry(uint32_t id);
  enum class Bound : uint8_t { None, After, From };
  std::optional<std::string> name_from(std::string_view bound_text, Bound kind);
  void build_order();
  void merge_order();

  // Entries by id; slots_ is an open-addressing table (linear probing, id +
  // 1, 0 for empty) over them. A lookup costs a probe or two, so that a sweep
  // of N names stays linear.
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;
  std::vector<uint32_t> free_ids_;
  std::size_t live_ = 0;
  // Host names that are not a spelling of their DOS name, end to end.
  std::string names_;
  // The host entries of DOS names that more than one bears (rare: it makes
  // them ambiguous), each list in byte order.
  std::vector<std::vector<IndexedHost>> shared_;
  std::vector<uint32_t> free_shared_;

  // The byte order that searches need, sorted only once a search asks for
  // it: order_ sorted, with ids added since in added_ (sorted, and merged
  // into order_ once it holds about the square root of its size), and ids
  // removed since kept, with their keys, until the next merge (retired_).
  // No own change costs more than that square root.
  bool ordered_ = false;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> added_;
  std::vector<uint32_t> retired_;

  struct timespec ctime_ {};
  bool racy_ = true;
  bool built_ = false;
  uint64_t stamp_ = 0;
};

}  // namespace kormix::platform
