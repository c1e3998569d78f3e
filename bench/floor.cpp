// The floor of a sweep: the host calls kormix makes for Files.lst in the
// working directory, made directly and nothing else beside them (no
// run-time, no DOS names, no index). What kormix takes beyond this program's
// time is the cost of its own work around the calls.
//
//   bench_floor exact|lower
//
// exact: the listed names are spelled on the host as listed (FK000001.TXT),
// and each name is looked at by its own spelling; lower: the host spells
// them in lower case (fk000001.txt, listed so), and each use of a name
// first reads the directory's state, as a name resolved through the
// directory's index does. The sequences per file are those of
// docs/performance.md; the empty files are deleted and recorded in
// filekill.lst with CR LF line ends, as kormix records them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  const bool lower = argc > 1 && std::strcmp(argv[1], "lower") == 0;
  const int dir = open(".", O_RDONLY | O_CLOEXEC | O_PATH | O_DIRECTORY);
  if (dir < 0) return die(".");
  struct stat st {};
  struct stat dir_st {};

  // Files.lst is found by its third spelling: one scan of the directory.
  const int scan = openat(dir, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (scan < 0) return die("scan");
  char entries[32768];
  while (syscall(SYS_getdents64, scan, entries, sizeof entries) > 0) {
  }
  close(scan);
  if (fstatat(dir, "Files.lst", &st, AT_SYMLINK_NOFOLLOW) != 0) return die("Files.lst");
  const int list = openat(dir, "Files.lst", O_RDONLY | kOpenFlags);
  if (list < 0 || fstat(list, &st) != 0 || !lock(list, F_RDLCK)) return die("Files.lst");

  Record record;
  record.fd = openat(dir, "filekill.lst", O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (record.fd < 0 || fstat(record.fd, &st) != 0 || !lock(record.fd, F_WRLCK)) return die("filekill.lst");

  char buffer[512];
  off_t at = 0;
  std::string line;
  auto sweep = [&](const std::string& name) -> bool {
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
    char attribute[256];
    if (fgetxattr(fd, "user.DOSATTRIB", attribute, sizeof attribute) < 0 && errno != ENODATA) return false;
    if (lower && fstat(dir, &dir_st) != 0) return false;
    if (fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || unlinkat(dir, n, 0) != 0) return false;
    if (lower && fstat(dir, &dir_st) != 0) return false;
    if (close(fd) != 0) return false;
    return record.add(name + "\r\n");
  };
  for (;;) {
    const ssize_t got = pread(list, buffer, sizeof buffer, at);
    if (got < 0) return die("read");
    if (got == 0) break;
    at += got;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\r') continue;
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        continue;
      }
      if (!line.empty() && !sweep(line)) return die(line.c_str());
      line.clear();
    }
  }
  if (!line.empty() && !sweep(line)) return die(line.c_str());
  close(list);
  if (!record.flush() || fstat(record.fd, &st) != 0 || close(record.fd) != 0) return die("filekill.lst");
  return 0;
}
