// The overlay keeps every change of a run in memory and answers later
// queries from real tree plus those changes; the tree itself never changes.
#include "overlay/overlay_host_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/faulty_host_calls.h"

namespace kormix::platform {
namespace {

namespace fs = std::filesystem;

// Drives the overlay on a small real directory, with plain and with fault-injecting host calls,
// and checks its answers. SetUp makes an empty and a five-byte file and records the tree in
// before_; TearDown takes the picture again and compares, so each test carries that check without
// asking for it. A test that changes the tree directly must call settle afterwards to move the
// baseline. Tests open the root with open_root or an equal call through the calls under test, and
// hand that descriptor to the later calls.
class OverlayTest : public ::testing::Test {
 protected:
  fs::path root;
  int dir_fd = -1;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kormix-overlay.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    put("empty.txt", "");
    put("data.txt", "hello");
    before_ = picture();
  }
  void TearDown() override {
    // Whatever a test did through the overlay, the tree is as it was.
    EXPECT_EQ(picture(), before_) << "the overlay changed the tree";
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void put(const std::string& name, const std::string& bytes) { std::ofstream(root / name, std::ios::binary) << bytes; }
  void settle() { before_ = picture(); }

  // Every entry with its bytes, mode and times.
  std::map<std::string, std::string> picture() const {
    std::map<std::string, std::string> out;
    struct stat st {};
    lstat(root.c_str(), &st);
    // The times of the root reveal an entry made and removed again, which the list of names would
    // no longer show.
    out["."] = std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_ctim.tv_nsec);
    for (const auto& e : fs::directory_iterator(root)) {
      lstat(e.path().c_str(), &st);
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out[e.path().filename().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_nsec) +
                                          " " + std::to_string(st.st_ctim.tv_nsec) + " " + bytes.str();
    }
    return out;
  }

  int open_root(HostCalls& calls) { return calls.openat(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0); }

  // Directory order is unspecified, so the names are sorted before a test compares them.
  static std::vector<std::string> names(HostCalls& calls, int fd) {
    HostDirEntries entries;
    EXPECT_EQ(calls.read_directory(fd, entries), 0);
    std::vector<std::string> out;
    for (const auto e : entries) out.emplace_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::map<std::string, std::string> before_;
};

TEST_F(OverlayTest, TheRunSeesItsOwnCreatesWritesAndUnlinks) {
  auto made_overlay = new_overlay_host_calls();
  OverlayHostCalls& overlay = *made_overlay;
  int dir = open_root(overlay);
  ASSERT_GE(dir, 0);
  struct stat dir_before {};
  ASSERT_EQ(overlay.fstat(dir, &dir_before), 0);

  int made = overlay.openat(dir, "new.txt", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ASSERT_GE(made, 0);
  // No file of this name is on the host, so EEXIST can come only from the overlay's record of the
  // first create.
  EXPECT_EQ(overlay.openat(dir, "new.txt", O_RDWR | O_CREAT | O_EXCL, 0666), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(overlay.pwrite(made, "abc", 3, 0), 3);
  struct stat st {};
  ASSERT_EQ(overlay.fstatat(dir, "new.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 3);
  // umask can be read only by setting it: the call returns the mask in force at the create, so
  // 0666 under a mask of 022 must give 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~static_cast<mode_t>(umask(022)));
  umask(022);
  char buffer[8] = {};
  int again = overlay.openat(dir, "new.txt", O_RDONLY, 0);
  ASSERT_GE(again, 0);
  EXPECT_EQ(overlay.pread(again, buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  struct stat fd_st {};
  ASSERT_EQ(overlay.fstat(again, &fd_st), 0);
  EXPECT_EQ(fd_st.st_ino, st.st_ino);

  ASSERT_EQ(overlay.unlinkat(dir, "empty.txt", 0), 0);
  EXPECT_EQ(overlay.fstatat(dir, "empty.txt", &st, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(overlay.openat(dir, "empty.txt", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(overlay.unlinkat(dir, "empty.txt", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // The listing joins both sources: data.txt is real, new.txt exists only in memory, and the
  // unlinked empty.txt is hidden though it is still on the host.
  EXPECT_EQ(names(overlay, dir), (std::vector<std::string>{"data.txt", "new.txt"}));

  // Each change is a new change time of the directory, as on a host.
  struct stat dir_after {};
  ASSERT_EQ(overlay.fstat(dir, &dir_after), 0);
  EXPECT_TRUE(dir_after.st_ctim.tv_sec != dir_before.st_ctim.tv_sec ||
              dir_after.st_ctim.tv_nsec != dir_before.st_ctim.tv_nsec);

  // A name removed can be made again, and removed again.
  int remade = overlay.openat(dir, "empty.txt", O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(remade, 0);
  ASSERT_EQ(overlay.fstatat(dir, "empty.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(overlay.unlinkat(dir, "empty.txt", 0), 0);
  EXPECT_EQ(overlay.fstatat(dir, "empty.txt", &st, AT_SYMLINK_NOFOLLOW), -1);

  for (int fd : {made, again, remade, dir}) EXPECT_EQ(overlay.close(fd), 0);
  EXPECT_EQ(overlay.open_descriptors(), 0u);
}

TEST_F(OverlayTest, AChangedRealFileIsCopiedAndEveryDescriptorSeesTheCopy) {
  auto made_overlay = new_overlay_host_calls();
  OverlayHostCalls& overlay = *made_overlay;
  int dir = open_root(overlay);
  int writer = overlay.openat(dir, "data.txt", O_RDWR | O_NOFOLLOW, 0);
  ASSERT_GE(writer, 0);
  struct stat real_st {};
  ASSERT_EQ(stat((root / "data.txt").c_str(), &real_st), 0);
  // Cut to 2 bytes the file is "he"; three bytes written at offset 2 make it "heXY!", 5 bytes
  // long. The first two letters show that the copy took over the real content.
  ASSERT_EQ(overlay.ftruncate(writer, 2), 0);
  ASSERT_EQ(overlay.pwrite(writer, "XY!", 3, 2), 3);
  int reader = overlay.openat(dir, "data.txt", O_RDONLY, 0);
  char buffer[16] = {};
  ASSERT_EQ(overlay.pread(reader, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "heXY!");
  struct stat st {};
  ASSERT_EQ(overlay.fstatat(dir, "data.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_size, 5);
  // The copy keeps the real file's identity: the layer compares it.
  EXPECT_EQ(st.st_ino, real_st.st_ino);
  EXPECT_EQ(st.st_dev, real_st.st_dev);
  // A descriptor opened for reading cannot write.
  EXPECT_EQ(overlay.pwrite(reader, "z", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  for (int fd : {writer, reader, dir}) overlay.close(fd);
}

TEST_F(OverlayTest, LocksAreKeptInMemoryAndMeetOtherHoldersOfTheFile) {
  auto made_overlay = new_overlay_host_calls();
  OverlayHostCalls& overlay = *made_overlay;
  int dir = open_root(overlay);
  int a = overlay.openat(dir, "data.txt", O_RDWR, 0);
  int b = overlay.openat(dir, "data.txt", O_RDONLY, 0);
  // Zeroed l_start and l_len cover the whole file, and an open file description lock needs l_pid
  // 0. Such locks belong to the open, not the process, so a and b conflict although one process
  // holds both.
  struct flock write_lock {};
  write_lock.l_type = F_WRLCK;
  write_lock.l_whence = SEEK_SET;
  ASSERT_EQ(overlay.lock(a, F_OFD_SETLK, &write_lock), 0);
  struct flock read_lock {};
  read_lock.l_type = F_RDLCK;
  read_lock.l_whence = SEEK_SET;
  EXPECT_EQ(overlay.lock(b, F_OFD_SETLK, &read_lock), -1);
  EXPECT_EQ(errno, EAGAIN);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_OFD_GETLK overwrites probe with the lock that stands in the way; F_UNLCK here would mean
  // that none does.
  ASSERT_EQ(overlay.lock(b, F_OFD_GETLK, &probe), 0);
  EXPECT_EQ(probe.l_type, F_WRLCK);
  // Nothing reached the host: no lock of this process is on the file.
  std::ifstream locks("/proc/locks");
  std::ostringstream text;
  text << locks.rdbuf();
  struct stat st {};
  stat((root / "data.txt").c_str(), &st);
  // A line of /proc/locks names the file as major:minor:inode followed by a space, so the colon
  // and the space keep the number from matching part of another one.
  EXPECT_EQ(text.str().find(":" + std::to_string(st.st_ino) + " "), std::string::npos) << text.str();
  // Closing the holder's descriptor releases its lock, so the request that was refused above now
  // succeeds.
  overlay.close(a);
  EXPECT_EQ(overlay.lock(b, F_OFD_SETLK, &read_lock), 0);

  // A real lock of another holder refuses the overlay's, as the host would.
  int other = open((root / "empty.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  // Taken with the plain fcntl, so the overlay has no record of it and must ask the host.
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &held), 0);
  int c = overlay.openat(dir, "empty.txt", O_RDONLY, 0);
  EXPECT_EQ(overlay.lock(c, F_OFD_SETLK, &read_lock), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(other);
  EXPECT_EQ(overlay.lock(c, F_OFD_SETLK, &read_lock), 0);
  for (int fd : {b, c, dir}) overlay.close(fd);
}

TEST_F(OverlayTest, AnImmutableFileRefusesWritesAndUnlinksAsTheHostWould) {
  int fd = open((root / "empty.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The comma expression adds the flag to those already read before writing them back. Without
  // CAP_LINUX_IMMUTABLE, or on a file system without inode flags, this fails and the test is
  // skipped.
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
    close(fd);
    GTEST_SKIP() << "this file system or process cannot make a file immutable";
  }
  // Setting the flag moved the change time of the file, so the baseline from SetUp no longer
  // holds.
  settle();
  auto made_overlay = new_overlay_host_calls();
  OverlayHostCalls& overlay = *made_overlay;
  int dir = open_root(overlay);
  // A refusal by the flag is EPERM; missing permission bits would give EACCES, so the errno shows
  // which rule answered.
  EXPECT_EQ(overlay.openat(dir, "empty.txt", O_RDWR, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(overlay.unlinkat(dir, "empty.txt", 0), -1);
  EXPECT_EQ(errno, EPERM);
  overlay.close(dir);
  // The flag must go before TearDown, which could not delete the file otherwise. Nothing after
  // setting it uses a fatal assertion, as leaving early would strand an immutable file.
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  settle();
}

// A host failure of a query the overlay needs is the answer of the call
// that needed it, never a quiet answer from the real tree alone.
TEST_F(OverlayTest, AHostFailureIsTheAnswer) {
  using testing::HostFunction;
  // The descriptor is reduced to 0 or -1, and on failure nothing is called after openat, so errno
  // reaches the caller unchanged.
  const auto write_open = [](OverlayHostCalls& o, int dir) {
    int fd = o.openat(dir, "data.txt", O_RDWR, 0);
    if (fd >= 0) o.close(fd);
    return fd < 0 ? -1 : 0;
  };
  const auto create = [](OverlayHostCalls& o, int dir) {
    int fd = o.openat(dir, "new.txt", O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) o.close(fd);
    return fd < 0 ? -1 : 0;
  };
  const auto unlink = [](OverlayHostCalls& o, int dir) { return o.unlinkat(dir, "empty.txt", 0); };
  // One fault and one call that depends on it. call must return -1 with errno equal to err.
  struct Row {
    HostFunction function;
    const char* suffix;  // "": every call of the function
    int err;
    std::function<int(OverlayHostCalls&, int)> call;
    // A second fault the row needs first (a host without statx, say).
    std::optional<std::pair<HostFunction, int>> also = std::nullopt;
  } rows[] = {
      {HostFunction::Fstatat, "", EIO,
       [](OverlayHostCalls& o, int dir) {
         struct stat st {};
         return o.fstatat(dir, "data.txt", &st, AT_SYMLINK_NOFOLLOW);
       }},
      {HostFunction::ReadDirectory, "", EIO,
       [](OverlayHostCalls& o, int dir) {
         HostDirEntries entries;
         return o.read_directory(dir, entries);
       }},
      {HostFunction::Openat, "", ENOMEM, write_open},
      {HostFunction::Pread, "", EIO,
       [](OverlayHostCalls& o, int dir) {
         // Writing into a real file first copies it: a failed read of it fails the write.
         int fd = o.openat(dir, "data.txt", O_RDWR, 0);
         // The open succeeds, as only Pread is made to fail; the error arises at the write. errno
         // must survive the close that follows.
         int rc = o.pwrite(fd, "x", 1, 0) < 0 ? -1 : 0;
         o.close(fd);
         return rc;
       }},
      {HostFunction::Statx, "", EIO, write_open},
      {HostFunction::Statx, "", EIO, unlink},
      // Permission bits are asked of the host unless they do not stop this
      // process; then the mount is.
      {::geteuid() == 0 ? HostFunction::Fstatvfs : HostFunction::Access, "", EIO, write_open},
      {HostFunction::InodeFlags, "", EIO, write_open, std::pair{HostFunction::Statx, ENOSYS}},
      {HostFunction::DescriptorPath, "", EIO,
       [](OverlayHostCalls& o, int dir) {
         int fd = o.openat_beneath(dir, "data.txt", O_RDONLY);
         if (fd >= 0) o.close(fd);
         return fd < 0 ? -1 : 0;
       }},
      // Who this process is to the file system decides a create.
      {HostFunction::Openat, "/proc/self/status", EACCES, create},
      {HostFunction::Read, "/proc/self/status", EIO, create},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(testing::host_function_name(row.function)) + " " + row.suffix);
    // Each row has its own faults and its own overlay, so neither an earlier fault nor remembered
    // state can decide the answer.
    testing::FaultyHostCalls faulty;
    auto made_overlay = new_overlay_host_calls(faulty);
    OverlayHostCalls& overlay = *made_overlay;
    // Opened before the faults are armed, or the row that fails every Openat would already stop
    // here.
    int dir = open_root(overlay);
    ASSERT_GE(dir, 0);
    if (row.also) faulty.fail(row.also->first, 1, row.also->second, true);
    if (*row.suffix != '\0') {
      faulty.fail_on(row.function, row.suffix, row.err, 1, true);
    } else {
      faulty.fail(row.function, 1, row.err, true);
    }
    // Cleared so that a value left by an earlier row cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(row.call(overlay, dir), -1);
    EXPECT_EQ(errno, row.err);
    overlay.close(dir);
    // A call that failed halfway must also have given back whatever it had opened.
    EXPECT_EQ(overlay.open_descriptors(), 0u);
  }
}

// The overlay retries each of its own host calls: an interruption of every
// other call of every kind makes no call of the overlay fail or repeat for
// ever, and the answers are those of an uninterrupted run.
TEST_F(OverlayTest, APeriodicInterruptionOfEveryHostCallEnds) {
  // Runs a fixed sequence over real and returns the answers as one line of text. It can run twice
  // on the same tree, because the overlay leaves that tree unchanged.
  const auto script = [this](HostCalls& real) {
    auto made_overlay = new_overlay_host_calls(real);
    Host host(*made_overlay);
    std::ostringstream log;
    int dir = host.openat(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    log << (dir >= 0);
    int made = host.openat(dir, "new.txt", O_RDWR | O_CREAT | O_EXCL, 0644);
    log << ' ' << (made >= 0) << ' ' << host.write(made, "abc", 3);
    int data = host.openat(dir, "data.txt", O_RDWR);
    log << ' ' << (data >= 0) << ' ' << host.pwrite(data, "J", 1, 0);
    char buffer[8] = {};
    // data.txt held "hello", so after the J at offset 0 this logs 5 and "Jello".
    log << ' ' << host.pread(data, buffer, sizeof buffer, 0) << ' ' << buffer;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    log << ' ' << host.lock(data, F_OFD_SETLK, &lock) << ' ' << host.fchmod(data, 0600);
    int beneath = host.openat_beneath(dir, "data.txt", O_RDONLY);
    log << ' ' << (beneath >= 0) << ' ' << host.unlinkat(dir, "empty.txt", 0);
    struct stat st {};
    // The operands of << are evaluated from left to right, so the size and mode are read after
    // fstat has filled st. After the unlink fstatat gives -1, and mode 0600 is logged in decimal
    // as 384.
    log << ' ' << host.fstatat(dir, "empty.txt", &st, AT_SYMLINK_NOFOLLOW) << ' ' << host.fstat(data, &st) << ' '
        << st.st_size << ' ' << (st.st_mode & 0777);
    HostDirEntries entries;
    log << ' ' << host.read_directory(dir, entries) << ' ' << entries.size();
    for (int fd : {made, data, beneath, dir}) host.close(fd);
    log << ' ' << made_overlay->open_descriptors();
    return log.str();
  };
  const std::string clean = script(posix_host_calls());
  testing::FaultyHostCalls faulty;
  // A close is never retried (it has closed all the same): it is spared.
  for (int f = 0; f <= static_cast<int>(testing::HostFunction::DescriptorPath); ++f) {
    // The loop counts through the enumerators up to DescriptorPath; one declared after it would
    // not be interrupted.
    const auto function = static_cast<testing::HostFunction>(f);
    if (function != testing::HostFunction::Close) faulty.fail_every(function, 1, 2, EINTR);
  }
  EXPECT_EQ(script(faulty), clean);
  // With no faults delivered the two logs would agree anyway, so the test also demands that enough
  // calls were really interrupted.
  EXPECT_GT(faulty.failed(), 10);
}

TEST_F(OverlayTest, NoDescriptorOutlivesTheOverlay) {
  // Listing /proc/self/fd opens a descriptor of its own, which is in both counts and cancels out.
  auto count = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const auto before = count();
  {
    auto made_overlay = new_overlay_host_calls();
  OverlayHostCalls& overlay = *made_overlay;
    int dir = open_root(overlay);
    overlay.openat(dir, "data.txt", O_RDONLY, 0);
    overlay.openat(dir, "made.txt", O_RDWR | O_CREAT | O_EXCL, 0666);
    // The root, the real file and the file that exists only in memory each count as one. None is
    // closed here, so releasing them is left to the destructor.
    EXPECT_EQ(overlay.open_descriptors(), 3u);
  }
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace kormix::platform
