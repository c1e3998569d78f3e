#include "preview/shared_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "dosrules/dos_names.h"

namespace kormix::preview {

std::vector<std::string> SharedNames::others(std::string_view dir, std::string_view dos, std::string_view except,
                                             const Touches& touches, int& failed) {
  std::vector<std::string> others;
  const DosNames* names = names_in(dir, touches, failed);
  if (names == nullptr || names->empty()) return others;
  auto it = names->find(dos);
  if (it == names->end() || (it->second.size() == 1 && it->second.front() == except)) return others;
  for (const auto& host : it->second) {
    if (host != except) others.push_back(host);
  }
  std::sort(others.begin(), others.end());
  return others;
}

const SharedNames::DosNames* SharedNames::names_in(std::string_view dir, const Touches& touches, int& failed) {
  auto it = names_.find(dir);
  if (it == names_.end()) {
    platform::HostDirEntries entries;
    std::optional<DosNames> names;
    if (overlay_.list_directory(std::string(dir), entries) != 0) {
      failed = errno;
    } else {
      std::vector<std::string_view> hosts;
      hosts.reserve(entries.size() + touches.size());
      for (const auto e : entries) hosts.push_back(e.name);
      for (const Touch& t : touches) {
        if (t.deleted && !t.created && dir_name(t.path) == dir) hosts.push_back(base_name(t.path));
      }
      names.emplace();
      any_shared_ = gather_shared(hosts, *names) || any_shared_;
    }
    it = names_.emplace(std::string(dir), std::move(names)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Only the DOS names that more than one host file bears are kept: the run's
// creates never add one (it creates only a name nothing bears). Each DOS
// name is counted first in a table keyed by the name's own bytes, its host
// names gathered only where it is shared: in most directories no name is.
bool SharedNames::gather_shared(const std::vector<std::string_view>& hosts, DosNames& names) {
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<dosrules::DosNameText> dos_of(hosts.size());
  std::vector<uint32_t> slot_of(hosts.size(), kNone);  // kNone: the host name has no DOS name
  struct Slot {
    uint32_t first = kNone;  // the first host of the DOS name
    uint32_t count = 0;
  };
  std::size_t capacity = 16;
  while (capacity < 2 * hosts.size()) capacity *= 2;
  std::vector<Slot> slots(capacity);
  const std::size_t mask = capacity - 1;
  bool any_shared = false;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!dosrules::dos_name_into(hosts[i], dos_of[i])) continue;
    const std::string_view dos = dos_of[i].view();
    std::size_t s = std::hash<std::string_view>()(dos) & mask;
    while (slots[s].first != kNone && dos_of[slots[s].first].view() != dos) s = (s + 1) & mask;
    if (slots[s].first == kNone) slots[s].first = static_cast<uint32_t>(i);
    slot_of[i] = static_cast<uint32_t>(s);
    if (++slots[s].count > 1) any_shared = true;
  }
  for (std::size_t i = 0; any_shared && i < hosts.size(); ++i) {
    if (slot_of[i] != kNone && slots[slot_of[i]].count > 1) names[std::string(dos_of[i].view())].emplace_back(hosts[i]);
  }
  return any_shared;
}

void SharedNames::changed(std::string_view path, bool added) {
  if (!any_shared_) return;
  auto it = names_.find(dir_name(path));
  if (it == names_.end() || !it->second || it->second->empty()) return;
  const std::string_view host = base_name(path);
  dosrules::DosNameText dos;
  if (!dosrules::dos_name_into(host, dos)) return;
  auto shared = it->second->find(dos.view());
  if (shared == it->second->end()) return;
  auto& hosts = shared->second;
  if (added) {
    hosts.emplace_back(host);
  } else {
    hosts.erase(std::remove(hosts.begin(), hosts.end(), host), hosts.end());
  }
}

}  // namespace kormix::preview
