#include "overlay/run_changes.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace kormix::platform::overlay {

namespace {

// The coarse clock is the one the kernel stamps changes with.
void stamp(struct timespec& t) { clock_gettime(CLOCK_REALTIME_COARSE, &t); }

void resized(MemoryFile& file) {
  file.st.st_size = static_cast<off_t>(file.bytes.size());
  file.st.st_blocks = static_cast<blkcnt_t>((file.bytes.size() + 511) / 512);
  stamp(file.st.st_mtim);
  file.st.st_ctim = file.st.st_mtim;
}

}  // namespace

DirectoryChanges* RunChanges::directory(const Identity& id, bool make) {
  auto it = directories_.find(id);
  if (it != directories_.end()) return &it->second;
  return make ? &directories_[id] : nullptr;
}

FileRef RunChanges::changed_real(const Identity& id) const {
  auto it = changed_real_.find(id);
  return it == changed_real_.end() ? nullptr : it->second;
}

FileRef RunChanges::copy_real(const struct stat& st) {
  auto file = std::make_shared<MemoryFile>();
  file->from_real = true;
  file->st = st;
  adjust(file->st);
  return file;
}

FileRef RunChanges::make_file(DirectoryChanges& dir, const struct stat& dir_st, std::string_view name,
                              const NewFile& attributes) {
  auto file = std::make_shared<MemoryFile>();
  struct stat& st = file->st;
  st.st_dev = dir_st.st_dev;
  // Far above the inode numbers a file system hands out, so that a made
  // file never shares the identity of a real one.
  st.st_ino = static_cast<ino_t>(0xFFFFFFFF00000000ull + ++next_inode_);
  st.st_mode = S_IFREG | attributes.mode;
  st.st_nlink = 1;
  st.st_uid = attributes.uid;
  st.st_gid = attributes.gid;
  st.st_blksize = dir_st.st_blksize;
  stamp(st.st_mtim);
  st.st_atim = st.st_ctim = st.st_mtim;
  dir.changes[std::string(name)] = file;
  dir.created_order.emplace_back(name);
  touch(dir);
  return file;
}

void RunChanges::remove_made(DirectoryChanges& dir, std::string_view name, MemoryFile& file) {
  // Gone again: a real entry of the name was removed before it was made.
  dir.changes[std::string(name)] = nullptr;
  auto made_at = std::find(dir.created_order.rbegin(), dir.created_order.rend(), name);
  if (made_at != dir.created_order.rend()) dir.created_order.erase(std::next(made_at).base());
  file.st.st_nlink = 0;
  stamp(file.st.st_ctim);
  touch(dir);
}

void RunChanges::remove_real(DirectoryChanges& dir, std::string_view name, const struct stat& st) {
  dir.changes[std::string(name)] = nullptr;
  const Identity id = identity_of(st);
  ++unlinked_names_[id];
  if (auto it = changed_real_.find(id); it != changed_real_.end()) {
    if (it->second->st.st_nlink > 0) --it->second->st.st_nlink;
    stamp(it->second->st.st_ctim);
  }
  touch(dir);
}

void RunChanges::adjust(struct stat& st) {
  const Identity id = identity_of(st);
  if (S_ISDIR(st.st_mode)) {
    auto it = directories_.find(id);
    if (it == directories_.end()) return;
    it->second.real_ctime = st.st_ctim;
    if (it->second.changed && later(*it->second.changed, st.st_ctim)) {
      st.st_ctim = *it->second.changed;
      st.st_mtim = *it->second.changed;
    }
    return;
  }
  if (auto it = changed_real_.find(id); it != changed_real_.end()) {
    st = it->second->st;
    return;
  }
  // Only a file with other names left can be seen after the run removed one.
  if (st.st_nlink < 2) return;
  if (auto it = unlinked_names_.find(id); it != unlinked_names_.end()) {
    st.st_nlink = st.st_nlink > static_cast<nlink_t>(it->second) ? st.st_nlink - it->second : 0;
  }
}

void RunChanges::merge(const DirectoryChanges& dir, HostDirEntries& entries) {
  if (!dir.changes.empty()) {
    entries.keep_if([&](const HostDirEntries::Entry& e) { return dir.changes.count(e.name) == 0; });
  }
  for (const std::string& name : dir.created_order) entries.push_back(name, DT_REG);
}

void RunChanges::write(MemoryFile& file, uint64_t at, const void* buffer, std::size_t count) {
  if (at + count > file.bytes.size()) file.bytes.resize(static_cast<std::size_t>(at + count));
  if (count > 0) std::memcpy(file.bytes.data() + at, buffer, count);
  resized(file);
}

void RunChanges::truncate(MemoryFile& file, uint64_t length) {
  file.bytes.resize(static_cast<std::size_t>(length));
  resized(file);
}

void RunChanges::truncate_made(MemoryFile& file) {
  file.bytes.clear();
  file.st.st_size = 0;
  stamp(file.st.st_mtim);
  file.st.st_ctim = file.st.st_mtim;
}

void RunChanges::change_mode(MemoryFile& file, mode_t mode) {
  file.st.st_mode = (file.st.st_mode & S_IFMT) | (mode & 07777);
  stamp(file.st.st_ctim);
}

// A change of the run moves the directory's change time one nanosecond past
// the later of its real one and the run's last: a new time for every change,
// so that an index of the directory sees it, yet never one of the current
// clock tick, which would make every index built after it look racy and be
// thrown away. A real change by someone else still shows, as its time is
// the later one. The overlay learns the real time before any change.
void RunChanges::touch(DirectoryChanges& dir) {
  struct timespec base = dir.real_ctime.value_or(timespec{});
  if (dir.changed && !later(base, *dir.changed)) base = *dir.changed;
  if (++base.tv_nsec >= 1000000000L) {
    base.tv_nsec = 0;
    ++base.tv_sec;
  }
  dir.changed = base;
}

}  // namespace kormix::platform::overlay
