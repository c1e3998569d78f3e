// The floor of a sweep: the host calls kormix makes for Files.lst in the
// working directory, made directly and nothing else beside them (no
// run-time, no DOS names, no index). What kormix takes beyond this program's
// time is the cost of its own work around the calls.
//
//   bench_floor exact|lower|mixed
//   bench_floor recorded
//
// mixed: the interleaved list of bench/common.sh (see sweep_mixed).
//
// exact: the listed names are spelled on the host as listed (FK000001.TXT),
// and each name is looked at by its own spelling; lower: the host spells
// them in lower case (fk000001.txt, listed so), and each use of a name
// first reads the directory's state, as a name resolved through the
// directory's index does. The sequences per file are those of
// docs/performance.md; the empty files are deleted and recorded in
// filekill.lst with CR LF line ends, as kormix records them.
//
// recorded: the calls of kormix /D over a filekill.lst of lower-case host
// names (as bench/recorded.sh makes it), which the directory's index
// answers once the upper-case spellings have missed often enough: the find
// opens the file it names and keeps it, and the delete asks through that
// descriptor whether another process holds the file; then filekill.lst
// itself is deleted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kOpenFlags = O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

int die(const char* what) {
  std::perror(what);
  return 1;
}

bool lock(int fd, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

bool no_data_attribute(int fd) {
  char attribute[256];
  return fgetxattr(fd, "user.DOSATTRIB", attribute, sizeof attribute) >= 0 || errno == ENODATA;
}

// The record, written in 512-byte blocks as kormix writes it.
struct Record {
  int fd = -1;
  char block[512];
  std::size_t used = 0;
  off_t offset = 0;
  bool truncated = false;

  bool flush() {
    if (used == 0) return true;
    if (!truncated && ftruncate(fd, 0) != 0) return false;
    truncated = true;
    if (pwrite(fd, block, used, offset) != static_cast<ssize_t>(used)) return false;
    offset += static_cast<off_t>(used);
    used = 0;
    return true;
  }
  bool add(const std::string& line) {
    for (char c : line) {
      block[used++] = c;
      if (used == sizeof block && !flush()) return false;
    }
    return true;
  }
};

// Reads the lines of list (CR LF or LF ends) in 512-byte blocks, as kormix
// reads them, and passes each to each_line; false when a call failed.
template <typename EachLine>
bool for_each_line(int list, EachLine each_line) {
  char buffer[512];
  off_t at = 0;
  std::string line;
  for (;;) {
    const ssize_t got = pread(list, buffer, sizeof buffer, at);
    if (got < 0) return false;
    if (got == 0) break;
    at += got;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\r') continue;
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        continue;
      }
      if (!line.empty() && !each_line(line)) return false;
      line.clear();
    }
  }
  return line.empty() || each_line(line);
}

std::string with_case(std::string name, int (*change)(int)) {
  for (char& c : name) c = static_cast<char>(change(static_cast<unsigned char>(c)));
  return name;
}

// The scan that builds a directory's index.
bool scan_directory(int dir) {
  const int scan = openat(dir, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (scan < 0) return false;
  char entries[32768];
  long got = 0;
  while ((got = syscall(SYS_getdents64, scan, entries, sizeof entries)) > 0) {
  }
  return close(scan) == 0 && got == 0;
}

// The calls of a sweep around its names: Files.lst found by its third
// spelling (one scan of the directory), opened and locked, filekill.lst made
// and locked; each line to one_file(name, record); the record written and
// closed.
template <class OneFile>
int sweep_list(int dir, OneFile one_file) {
  struct stat st {};
  if (!scan_directory(dir)) return die("scan");
  if (fstatat(dir, "Files.lst", &st, AT_SYMLINK_NOFOLLOW) != 0) return die("Files.lst");
  const int list = openat(dir, "Files.lst", O_RDONLY | kOpenFlags);
  if (list < 0 || fstat(list, &st) != 0 || !lock(list, F_RDLCK)) return die("Files.lst");

  Record record;
  record.fd = openat(dir, "filekill.lst", O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (record.fd < 0 || fstat(record.fd, &st) != 0 || !lock(record.fd, F_WRLCK)) return die("filekill.lst");

  if (!for_each_line(list, [&](const std::string& name) { return one_file(name, record); })) return die("Files.lst");
  close(list);
  if (!record.flush() || fstat(record.fd, &st) != 0 || close(record.fd) != 0) return die("filekill.lst");
  return 0;
}

int sweep(int dir, bool lower) {
  struct stat st {};
  struct stat dir_st {};
  return sweep_list(dir, [&](const std::string& name, Record& record) -> bool {
    const char* n = name.c_str();
    // The open: the entry's type, then the file and its length, and the lock.
    if (lower) {
      if (fstat(dir, &dir_st) != 0) return false;
    } else if (fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    const int fd = openat(dir, n, O_RDWR | kOpenFlags);
    if (fd < 0 || fstat(fd, &st) != 0 || !lock(fd, F_WRLCK)) return false;
    if (st.st_size != 0) return close(fd) == 0;
    // The find (the file as it was closed, which the layer holds) reads
    // the attribute; the identity needs no call. The delete: the
    // directory's state before the own change (lower), the last look at
    // the name, the unlink, the directory's state after it (lower).
    if (!no_data_attribute(fd)) return false;
    if (lower && fstat(dir, &dir_st) != 0) return false;
    if (fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || unlinkat(dir, n, 0) != 0) return false;
    if (lower && fstat(dir, &dir_st) != 0) return false;
    if (close(fd) != 0) return false;
    return record.add(name + "\r\n");
  });
}

// The floor of the mixed list bench/common.sh makes (make_mix
// interleaved): name i is missing when i % 4 is 2 (the sweep creates it
// under its lower-case spelling and deletes it), kept when i % 4 is 1, and
// otherwise empty; it is spelled on the host as listed (i % 3 == 0, rule 1),
// in lower case (1, rule 2) or in mixed case (2, F0000002.Txt listed upper
// case, rule 3). The directory has its index, so every own change is read
// around (the directory's state before and after), and every name the index
// resolves first reads the directory's state; a missing name is probed by
// both spellings and the index asked, once for the open and once for the
// create. The calls per name are kormix's, call for call.
int sweep_mixed(int dir) {
  struct stat st {};
  struct stat dir_st {};
  return sweep_list(dir, [&](const std::string& name, Record& record) -> bool {
    if (name.size() != 12) return false;
    const unsigned long i = std::strtoul(name.c_str() + 1, nullptr, 10);
    const std::string upper = with_case(name, std::toupper);
    const std::string lower = with_case(name, std::tolower);
    std::string host = i % 3 == 0 ? name : i % 3 == 1 ? lower : upper.substr(0, 10) + "xt";
    const bool missing = i % 4 == 2;
    if (missing) {
      host = lower;
      for (int lookup = 0; lookup < 2; ++lookup) {
        if (fstatat(dir, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
        if (fstatat(dir, lower.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
        if (fstat(dir, &dir_st) != 0) return false;
      }
      if (fstat(dir, &dir_st) != 0) return false;
      const int made = openat(dir, host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (made < 0 || fstat(dir, &dir_st) != 0 || fstat(made, &st) != 0 || !lock(made, F_WRLCK)) return false;
      if (close(made) != 0) return false;
    }
    const char* n = host.c_str();
    // The open: rule 1 looks at the name; the index's answer reads the
    // directory's state.
    if (i % 3 == 0 && !missing) {
      if (fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    } else if (fstat(dir, &dir_st) != 0) {
      return false;
    }
    const int fd = openat(dir, n, O_RDWR | kOpenFlags);
    if (fd < 0 || fstat(fd, &st) != 0 || !lock(fd, F_WRLCK)) return false;
    if (st.st_size != 0) return close(fd) == 0;
    if (!no_data_attribute(fd)) return false;
    if (fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || fstat(dir, &dir_st) != 0 || unlinkat(dir, n, 0) != 0) {
      return false;
    }
    if (fstat(dir, &dir_st) != 0 || close(fd) != 0) return false;
    return record.add(name + "\r\n");
  });
}

// The recorded deletion of name, found through a current index.
bool delete_found(int dir, const char* n) {
  struct stat st {};
  struct stat dir_st {};
  // The find: the index is current; the file opened and kept, its look,
  // its attribute.
  if (fstat(dir, &dir_st) != 0) return false;
  const int fd = openat(dir, n, O_RDONLY | kOpenFlags);
  if (fd < 0 || fstat(fd, &st) != 0 || !no_data_attribute(fd)) return false;
  // The delete: the directory unchanged, no other process holding the
  // file, the last look, the unlink, the directory's state after it.
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (fstat(dir, &dir_st) != 0 || fcntl(fd, F_OFD_GETLK, &l) != 0 || l.l_type != F_UNLCK) return false;
  if (fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || unlinkat(dir, n, 0) != 0) return false;
  return fstat(dir, &dir_st) == 0 && close(fd) == 0;
}

int recorded(int dir) {
  struct stat st {};
  if (fstatat(dir, "filekill.lst", &st, AT_SYMLINK_NOFOLLOW) != 0) return die("filekill.lst");
  const int list = openat(dir, "filekill.lst", O_RDONLY | kOpenFlags);
  if (list < 0 || fstat(list, &st) != 0 || !lock(list, F_RDLCK)) return die("filekill.lst");
  // The upper-case spelling misses until the directory gets its index,
  // after eight misses; until then the lower-case one is looked at.
  bool indexed = false;
  int missed = 0;
  const bool done = for_each_line(list, [&](const std::string& listed) {
    const std::string name = with_case(listed, std::tolower);
    if (!indexed) {
      if (fstatat(dir, with_case(listed, std::toupper).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        return false;
      }
      if (++missed == 8) indexed = scan_directory(dir);
      if (!indexed && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    }
    return delete_found(dir, name.c_str());
  });
  if (!done || close(list) != 0) return die("filekill.lst");
  return delete_found(dir, "filekill.lst") ? 0 : die("filekill.lst");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "exact";
  const int dir = open(".", O_RDONLY | O_CLOEXEC | O_PATH | O_DIRECTORY);
  if (dir < 0) return die(".");
  if (mode == "recorded") return recorded(dir);
  if (mode == "mixed") return sweep_mixed(dir);
  return sweep(dir, mode == "lower");
}
