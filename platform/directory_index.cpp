#include "platform/directory_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "dosrules/dos_names.h"

namespace kormix::platform {

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool not_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

constexpr std::size_t kMinSlots = 16;
// Whether host_name is dos_name with some letters in lower case; bits marks them.
bool cased_spelling(std::string_view dos_name, std::string_view host_name, uint16_t& bits) {
  if (host_name.size() != dos_name.size()) return false;
  bits = 0;
  for (std::size_t i = 0; i < dos_name.size(); ++i) {
    const char d = dos_name[i];
    if (host_name[i] == d) continue;
    if (d < 'A' || d > 'Z' || host_name[i] != d - 'A' + 'a') return false;
    bits = static_cast<uint16_t>(bits | (1u << i));
  }
  return true;
}

// Two keys compared as two words: a probe of the table compares one key
// with another at every step.
bool same_key(const std::array<char, 12>& a, const std::array<char, 12>& b) {
  uint64_t a_head = 0;
  uint64_t b_head = 0;
  uint32_t a_tail = 0;
  uint32_t b_tail = 0;
  std::memcpy(&a_head, a.data(), 8);
  std::memcpy(&b_head, b.data(), 8);
  std::memcpy(&a_tail, a.data() + 8, 4);
  std::memcpy(&b_tail, b.data() + 8, 4);
  return ((a_head ^ b_head) | (a_tail ^ b_tail)) == 0;
}

// A place of items given up before, or a new one at the end.
template <typename T>
uint32_t take_place(std::vector<T>& items, std::vector<uint32_t>& given_up) {
  if (given_up.empty()) {
    items.emplace_back();
    return static_cast<uint32_t>(items.size() - 1);
  }
  const uint32_t place = given_up.back();
  given_up.pop_back();
  return place;
}

}  // namespace

IndexedHost IndexedHosts::operator[](std::size_t i) const {
  const DirectoryIndex::Entry& entry = index_->entries_[entry_];
  if (entry.form == DirectoryIndex::Form::kShared) return index_->shared_[entry.where][i];
  return index_->inline_host(entry);
}

void IndexedHosts::name_into(std::size_t i, std::string& out) const {
  const DirectoryIndex::Entry& entry = index_->entries_[entry_];
  if (entry.form == DirectoryIndex::Form::kShared) {
    out = index_->shared_[entry.where][i].name;
    return;
  }
  index_->spell(entry, out);
}

unsigned char IndexedHosts::type_of(std::size_t i) const {
  const DirectoryIndex::Entry& entry = index_->entries_[entry_];
  return entry.form == DirectoryIndex::Form::kShared ? index_->shared_[entry.where][i].type : entry.type;
}

std::size_t IndexedHosts::position_of(std::string_view host_name) const {
  const DirectoryIndex::Entry& entry = index_->entries_[entry_];
  if (entry.form != DirectoryIndex::Form::kShared) return index_->spells(entry, host_name) ? 0 : npos;
  const std::vector<IndexedHost>& hosts = index_->shared_[entry.where];
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i].name == host_name) return i;
  }
  return npos;
}

std::vector<IndexedHost> IndexedHosts::copy() const {
  std::vector<IndexedHost> hosts;
  hosts.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) hosts.push_back((*this)[i]);
  return hosts;
}

bool DirectoryIndex::build(Host& host, int dir_fd, const struct timespec* own_change) {
  struct stat before {};
  if (host.fstat(dir_fd, &before) != 0) return false;
  // The coarse clock is the one the kernel stamps directory changes with.
  struct timespec scan_start {};
  clock_gettime(CLOCK_REALTIME_COARSE, &scan_start);

  HostDirEntries scanned;
  if (host.read_directory(dir_fd, scanned) != 0) return false;
  *this = DirectoryIndex{};
  // Sized once, for every entry the scan gave: growing a table of 100,000
  // names step by step costs more than the scan itself.
  entries_.reserve(scanned.size());
  std::size_t slots = kMinSlots;
  while (slots < 2 * scanned.size()) slots *= 2;
  slots_.assign(slots, 0);
  dosrules::DosNameText dos;
  for (const HostDirEntries::Entry entry : scanned) {
    // A plain name is its DOS name's spelling: the one look that finds its
    // DOS name also tells which of its letters are lower case. The first
    // entry of its DOS name goes straight in (no place was given up and no
    // order is kept yet, and the table never grows here).
    uint16_t lowered = 0;
    if (dosrules::plain_dos_name(entry.name, dos, lowered)) {
      const std::size_t slot = slot_of(dos.bytes);
      if (slots_[slot] == 0) {
        entries_.push_back(Entry{dos.bytes, 0, static_cast<uint16_t>(lowered | dos.size << kLengthShift), entry.type,
                                 Form::kCased});
        slots_[slot] = static_cast<uint32_t>(entries_.size());
        ++live_;
      } else {
        insert(dos, entry.name, entry.type, lowered);
      }
    } else if (dosrules::dos_name_into(entry.name, dos)) {
      insert(dos, entry.name, entry.type);
    }
  }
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

bool DirectoryIndex::key_of(std::string_view dos_name, Key& key) {
  if (dos_name.empty() || dos_name.size() > key.size()) return false;
  key.fill('\0');
  std::memcpy(key.data(), dos_name.data(), dos_name.size());
  return true;
}

std::size_t DirectoryIndex::home_of(const Key& key, std::size_t slots) {
  uint64_t head = 0;
  uint32_t tail = 0;
  std::memcpy(&head, key.data(), 8);
  std::memcpy(&tail, key.data() + 8, 4);
  uint64_t h = (head ^ (uint64_t{tail} << 29)) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  return static_cast<std::size_t>(h) & (slots - 1);
}

// The slot that holds key's entry, or the empty one where it would go.
std::size_t DirectoryIndex::slot_of(const Key& key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home_of(key, slots_.size());; i = (i + 1) & mask) {
    const uint32_t id = slots_[i];
    if (id == 0 || same_key(entries_[id - 1].key, key)) return i;
  }
}

void DirectoryIndex::grow_slots(std::size_t slots) {
  slots_.assign(slots, 0);
  for (std::size_t id = 0; id < entries_.size(); ++id) {
    if (entries_[id].form != Form::kFree) slots_[slot_of(entries_[id].key)] = static_cast<uint32_t>(id + 1);
  }
}

// Backward-shift deletion: the entries after the hole that may fill it move
// up, so that no lookup ever stops early and no tombstone builds up.
void DirectoryIndex::erase_slot(std::size_t hole) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = home_of(entries_[slots_[j] - 1].key, slots_.size());
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = 0;
}

// The host name of a cased entry, written into out (12 bytes); its length.
std::size_t DirectoryIndex::cased_spelling_of(const Entry& entry, char* out) {
  for (std::size_t i = 0; i < entry.key.size(); ++i) {
    // A lower-case letter is 20h above its upper case.
    out[i] = static_cast<char>(entry.key[i] + ((entry.spelling >> i & 1) != 0 ? 0x20 : 0));
  }
  return entry.spelling >> kLengthShift;
}

bool DirectoryIndex::spells(const Entry& entry, std::string_view host_name) const {
  if (entry.form == Form::kNamed) return std::string_view(names_).substr(entry.where, entry.spelling) == host_name;
  char spelling[12];
  return std::string_view(spelling, cased_spelling_of(entry, spelling)) == host_name;
}

// spells for a plain host name of the entry's DOS name, from the places of
// its lower-case letters: only a cased entry can be its spelling.
bool DirectoryIndex::spells_plain(const Entry& entry, uint16_t lowered) {
  return entry.form == Form::kCased && (entry.spelling & ((1u << kLengthShift) - 1)) == lowered;
}

void DirectoryIndex::spell(const Entry& entry, std::string& out) const {
  if (entry.form == Form::kNamed) {
    out.assign(names_, entry.where, entry.spelling);
    return;
  }
  char spelling[12];
  out.assign(spelling, cased_spelling_of(entry, spelling));
}

IndexedHost DirectoryIndex::inline_host(const Entry& entry) const {
  IndexedHost host{std::string(), entry.type};
  spell(entry, host.name);
  return host;
}

void DirectoryIndex::set_inline(Entry& entry, std::string_view dos_name, std::string_view host_name,
                                unsigned char type) {
  entry.type = type;
  if (cased_spelling(dos_name, host_name, entry.spelling)) {
    entry.spelling = static_cast<uint16_t>(entry.spelling | dos_name.size() << kLengthShift);
    entry.form = Form::kCased;
    return;
  }
  // Only the scan brings such names, and a shared DOS name left with one of
  // them: the layer creates its files under a spelling of their DOS name, so
  // its own changes grow this by no more than that survivor's name.
  entry.form = Form::kNamed;
  entry.where = static_cast<uint32_t>(names_.size());
  entry.spelling = static_cast<uint16_t>(host_name.size());
  names_.append(host_name);
}

IndexedHosts DirectoryIndex::find(std::string_view dos_name) const {
  IndexedHosts hosts;
  Key key;
  if (live_ == 0 || !key_of(dos_name, key)) return hosts;
  const uint32_t id = slots_[slot_of(key)];
  if (id == 0) return hosts;
  const Entry& entry = entries_[id - 1];
  hosts.index_ = this;
  hosts.entry_ = id - 1;
  hosts.count_ = entry.form == Form::kShared ? shared_[entry.where].size() : 1;
  return hosts;
}

void DirectoryIndex::insert(const dosrules::DosNameText& dos, std::string_view host_name, unsigned char type,
                            std::optional<uint16_t> lowered) {
  if (dos.size == 0) return;
  const Key& key = dos.bytes;
  if (slots_.empty()) slots_.assign(kMinSlots, 0);
  std::size_t slot = slot_of(key);
  if (slots_[slot] == 0) {
    if (4 * (live_ + 1) > 3 * slots_.size()) {
      grow_slots(2 * slots_.size());
      slot = slot_of(key);
    }
    const uint32_t id = take_place(entries_, free_ids_);
    Entry& entry = entries_[id];
    entry.key = key;
    if (lowered) {
      entry.type = type;
      entry.spelling = static_cast<uint16_t>(*lowered | dos.size << kLengthShift);
      entry.form = Form::kCased;
    } else {
      set_inline(entry, dos.view(), host_name, type);
    }
    slots_[slot] = id + 1;
    ++live_;
    order_added(id);
    return;
  }
  Entry& entry = entries_[slots_[slot] - 1];
  if (entry.form != Form::kShared) {
    if (lowered ? spells_plain(entry, *lowered) : spells(entry, host_name)) {
      entry.type = type;
      return;
    }
    IndexedHost only = inline_host(entry);
    const uint32_t where = take_place(shared_, free_shared_);
    shared_[where].push_back(std::move(only));
    entry.form = Form::kShared;
    entry.where = where;
  }
  std::vector<IndexedHost>& hosts = shared_[entry.where];
  auto at = std::lower_bound(hosts.begin(), hosts.end(), host_name,
                             [](const IndexedHost& a, std::string_view b) { return a.name < b; });
  if (at != hosts.end() && at->name == host_name) {
    at->type = type;
  } else {
    hosts.insert(at, IndexedHost{std::string(host_name), type});
  }
}

void DirectoryIndex::add(const std::string& host_name, unsigned char type) {
  dosrules::DosNameText dos;
  uint16_t lowered = 0;
  if (dosrules::plain_dos_name(host_name, dos, lowered)) {
    stamp_ = next_stamp();
    insert(dos, host_name, type, lowered);
    return;
  }
  if (!dosrules::dos_name_into(host_name, dos)) return;
  stamp_ = next_stamp();
  insert(dos, host_name, type);
}

void DirectoryIndex::remove(const std::string& host_name) {
  dosrules::DosNameText dos;
  uint16_t lowered = 0;
  const bool plain = dosrules::plain_dos_name(host_name, dos, lowered);
  if (!plain && !dosrules::dos_name_into(host_name, dos)) return;
  stamp_ = next_stamp();
  if (live_ == 0) return;
  const std::size_t slot = slot_of(dos.bytes);
  if (slots_[slot] == 0) return;
  const uint32_t id = slots_[slot] - 1;
  Entry& entry = entries_[id];
  if (entry.form != Form::kShared) {
    if (!(plain ? spells_plain(entry, lowered) : spells(entry, host_name))) return;
    erase_slot(slot);
    free_entry(id);
    return;
  }
  std::vector<IndexedHost>& hosts = shared_[entry.where];
  hosts.erase(std::remove(hosts.begin(), hosts.end(), host_name), hosts.end());
  if (hosts.size() > 1) return;
  // One host entry left: back in the entry itself.
  IndexedHost only = std::move(hosts.front());
  hosts = {};
  free_shared_.push_back(entry.where);
  set_inline(entry, dos.view(), only.name, only.type);
}

}  // namespace kormix::platform
