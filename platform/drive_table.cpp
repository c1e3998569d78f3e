/*
 * Turns a start directory and an optional drive setting into a table of drives whose roots are
 * open on the host. Paths are made canonical first, so that finding the drive that holds the start
 * directory is a plain text comparison. The roots are opened last, once letters, root paths and
 * the current drive are settled. A failure at any step gives up the whole table and leaves one
 * line in error.
 */
#include "platform/drive_table.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/drives.h"

namespace kormix::platform {

namespace {

std::optional<std::string> canonical_path(Host& host, const std::string& path) {
  std::string out;
  if (host.canonical_path(path.c_str(), out) != 0) return std::nullopt;
  return out;
}

// The part of path below root, or null when root does not contain it.
std::optional<std::string> below(const std::string& root, const std::string& path) {
  // The general case expects a '/' right after the root, which "/" already ends with, so it is
  // handled apart.
  if (root == "/") return path.substr(1);
  if (path == root) return std::string();
  // The character after the prefix must be a separator: root "/srv/data" holds "/srv/data/x" but
  // not "/srv/database", where position 9 is 'b'.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

bool open_root(Host& host, Drive& drive, std::string& error) {
  int fd = host.openat(AT_FDCWD, drive.root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || host.fstat(fd, &st) != 0) {
    // The message is built before the close below, which could overwrite errno.
    error = "the root of drive " + std::string(1, drive.letter) + ": (" + drive.root_path +
            ") cannot be opened: " + std::strerror(errno);
    if (fd >= 0) host.close(fd);
    return false;
  }
  drive.root = std::make_shared<Directory>();
  drive.root->fd = UniqueFd(fd, host.calls());
  drive.root->device = static_cast<uint64_t>(st.st_dev);
  drive.root->inode = static_cast<uint64_t>(st.st_ino);
  // A root that cannot be opened for reading only cannot be written out by
  // a disk reset; every other service still works on it.
  int sync_fd = host.openat(AT_FDCWD, drive.root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sync_fd >= 0) drive.sync_fd = UniqueFd(sync_fd, host.calls());
  return true;
}

}  // namespace

std::optional<DriveTable> DriveTable::open(Host& host, std::string start,
                                           const std::optional<std::string>& setting, std::string& error) {
  if (start.empty() && host.working_directory(start) != 0) {
    error = std::string("cannot read the start directory: ") + std::strerror(errno);
    return std::nullopt;
  }
  auto start_path = canonical_path(host, start);
  if (!start_path) {
    error = "the start directory " + start + " cannot be resolved: " + std::strerror(errno);
    return std::nullopt;
  }
  DriveTable table;
  std::vector<Drive>& drives = table.drives_;
  if (!setting || setting->empty()) {
    Drive c;
    c.letter = 'C';
    // The start directory is itself the root here, so the current directory stays empty and
    // current_ stays 0.
    c.root_path = *start_path;
    drives.push_back(std::move(c));
  } else {
    auto parsed = parse_drive_setting(*setting, error);
    if (!parsed) return std::nullopt;
    bool found = false;
    for (const DriveSetting& s : *parsed) {
      Drive d;
      d.letter = s.letter;
      auto root = canonical_path(host, s.root);
      struct stat st {};
      if (!root || host.fstatat(AT_FDCWD, root->c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
        error = "KORMIX_DRIVES: the root of drive " + std::string(1, s.letter) + ": (" + s.root +
                ") is not a directory";
        return std::nullopt;
      }
      d.root_path = *root;
      // The first drive in setting order that holds the start directory becomes current, not the
      // deepest: with "C=/srv;D=/srv/data" and a start in /srv/data, that is C:.
      if (!found) {
        if (auto rest = below(d.root_path, *start_path)) {
          auto dos = dos_directory_of(*rest);
          if (!dos) {
            error = "KORMIX_DRIVES: the start directory " + *start_path + " has no DOS name on drive " +
                    std::string(1, s.letter) + ":";
            return std::nullopt;
          }
          d.current = *dos;
          // The drive is not in the vector yet, so the size now is the index it gets from the
          // push_back below.
          table.current_ = drives.size();
          found = true;
        }
      }
      drives.push_back(std::move(d));
    }
    if (!found) {
      error = "KORMIX_DRIVES: no drive holds the start directory " + *start_path;
      return std::nullopt;
    }
  }
  // The default root has not been checked to be a directory; O_DIRECTORY in open_root makes a
  // start path that is none fail here.
  for (Drive& d : drives) {
    if (!open_root(host, d, error)) return std::nullopt;
  }
  return table;
}

Drive* DriveTable::drive_of(char letter) {
  for (Drive& d : drives_) {
    if (d.letter == letter) return &d;
  }
  return nullptr;
}

// The view points into the drive's own string, so it must not be used after that string changes.
std::string_view DriveTable::current_directory_of(char letter) const {
  for (const Drive& d : drives_) {
    if (d.letter == letter) return d.current;
  }
  return {};
}

}  // namespace kormix::platform
