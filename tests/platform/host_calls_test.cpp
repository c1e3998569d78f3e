#include "platform/host_calls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix_dos.h"
#include "platform/temp_tree.h"
#include "support/faulty_host_calls.h"

namespace kormix::platform {
namespace {

using kormix::testing::FaultyHostCalls;
using kormix::testing::HostFunction;
using testing::TempTree;

// EINTR is retried at every call but close, which Linux has completed when
// it reports EINTR (a second close could close someone else's descriptor).
TEST(HostCalls, InterruptedCallsAreRetriedExceptClose) {
  TempTree tree;
  tree.file("a.txt", "abc");
  FaultyHostCalls calls;
  Host host(calls);
  int dir = host.openat(AT_FDCWD, tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  calls.fail(HostFunction::Openat, 2, EINTR);
  calls.fail(HostFunction::Fstatat, 1, EINTR);
  calls.fail(HostFunction::ReadDirectory, 1, EINTR);
  calls.fail(HostFunction::Pread, 1, EINTR);
  calls.fail(HostFunction::Close, 1, EINTR);
  int fd = host.openat(dir, "a.txt", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(calls.count(HostFunction::Openat), 3);
  struct stat st {};
  EXPECT_EQ(host.fstatat(dir, "a.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
  HostDirEntries entries;
  EXPECT_EQ(host.read_directory(dir, entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.txt");
  char buffer[4] = {};
  EXPECT_EQ(host.pread(fd, buffer, 3, 0), 3);
  EXPECT_EQ(host.close(fd), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(calls.count(HostFunction::Close), 1);
  host.close(dir);
}

// The queries only the preview's overlay makes answer as the host does, and
// are retried on EINTR like every other call.
TEST(HostCalls, TheOverlaysQueriesAnswerAsTheHostAndAreRetried) {
  TempTree tree;
  tree.file("a.txt", "abc");
  struct Row {
    HostFunction function;
    std::function<int(Host&, int fd)> call;  // fd: a.txt, opened read-only
  } rows[] = {
      {HostFunction::Statx,
       [](Host& host, int fd) {
         struct statx sx {};
         int rc = host.statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx);
         return rc == 0 && sx.stx_size == 3 ? 0 : -1;
       }},
      {HostFunction::Access, [](Host& host, int fd) { return host.access(fd, R_OK); }},
      {HostFunction::InodeFlags,
       [](Host& host, int fd) {
         int flags = 0;
         // A file system without flags answers so; it is an answer all the same.
         return host.inode_flags(fd, &flags) == 0 || errno == ENOTTY || errno == EOPNOTSUPP ? 0 : -1;
       }},
      {HostFunction::Fstatvfs,
       [](Host& host, int fd) {
         struct statvfs vfs {};
         return host.fstatvfs(fd, &vfs) == 0 && vfs.f_frsize > 0 ? 0 : -1;
       }},
      {HostFunction::DescriptorPath,
       [&tree](Host& host, int fd) {
         std::string path;
         return host.descriptor_path(fd, path) == 0 && path == (tree.root() / "a.txt").string() ? 0 : -1;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(kormix::testing::host_function_name(row.function));
    FaultyHostCalls calls;
    Host host(calls);
    int fd = host.openat(AT_FDCWD, (tree.root() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    calls.fail(row.function, 1, EINTR);
    EXPECT_EQ(row.call(host, fd), 0);
    EXPECT_EQ(calls.count(row.function), 2);
    host.close(fd);
  }
}

// A file never gets descriptor 0, 1 or 2: there it would take the place of
// a closed standard stream, and the console's reads and writes with it.
TEST(HostCalls, OpensNeverHandOutTheStandardDescriptors) {
  struct LowDescriptors : HostCallsWrapper {
    using HostCallsWrapper::HostCallsWrapper;
    int openat(int, const char*, int, mode_t) override { return 1; }
    int duplicate(int fd, int lowest) override {
      duplicated = fd;
      return lowest + 40;
    }
    int close(int fd) override {
      closed.push_back(fd);
      return 0;
    }
    int duplicated = -1;
    std::vector<int> closed;
  } calls(posix_host_calls());
  Host host(calls);
  EXPECT_EQ(host.openat(AT_FDCWD, "x", O_RDONLY), 43);
  EXPECT_EQ(calls.duplicated, 1);
  EXPECT_EQ(calls.closed, std::vector<int>{1});
}

// A low descriptor that cannot be moved up is closed, and the open fails
// with the errno of the failed move, whatever the close leaves in errno: a
// lost errno would turn "no descriptor left" into another answer.
TEST(HostCalls, AFailedMoveOfALowDescriptorKeepsItsErrno) {
  struct LowDescriptor : HostCallsWrapper {
    using HostCallsWrapper::HostCallsWrapper;
    int openat(int, const char*, int, mode_t) override { return 2; }
    int duplicate(int, int) override {
      errno = move_errno;
      return -1;
    }
    int close(int fd) override {
      closed.push_back(fd);
      errno = close_errno;
      return close_errno == 0 ? 0 : -1;
    }
    int move_errno = 0;
    int close_errno = 0;
    std::vector<int> closed;
  };
  const struct {
    int move_errno;
    int close_errno;
  } cases[] = {{EMFILE, EIO}, {ENFILE, EINTR}, {ENOMEM, EBADF}, {EMFILE, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.move_errno)) + ", the close: " + std::strerror(c.close_errno));
    LowDescriptor calls(posix_host_calls());
    calls.move_errno = c.move_errno;
    calls.close_errno = c.close_errno;
    Host host(calls);
    errno = 0;
    EXPECT_EQ(host.openat(AT_FDCWD, "x", O_RDONLY), -1);
    EXPECT_EQ(errno, c.move_errno);
    EXPECT_EQ(calls.closed, std::vector<int>{2});
  }
}

// The kernel's EAGAIN for a walk that a rename raced is tried again; it
// stands only after many tries.
TEST(HostCalls, ARacedLinkWalkIsTriedAgain) {
  TempTree tree;
  tree.file("a.txt");
  FaultyHostCalls calls;
  Host host(calls);
  int root = host.openat(AT_FDCWD, tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  calls.fail(HostFunction::OpenatBeneath, 1, EAGAIN);
  calls.fail(HostFunction::OpenatBeneath, 2, EAGAIN);
  int fd = host.openat_beneath(root, "a.txt", O_RDONLY);
  if (fd < 0 && errno == ENOSYS) GTEST_SKIP() << "no openat2 here";
  EXPECT_GE(fd, 0);
  host.close(fd);
  calls.fail(HostFunction::OpenatBeneath, 4, EAGAIN, true);
  EXPECT_EQ(host.openat_beneath(root, "a.txt", O_RDONLY), -1);
  EXPECT_EQ(errno, EAGAIN);
  host.close(root);
}

// A link whose walk fails for want of resources is a host failure with its
// own answer, not a link that refuses access.
TEST(HostCalls, ALinkWalkWithoutResourcesIsNoRefusal) {
  TempTree tree;
  tree.file("target.txt", "x");
  tree.link("LINK.TXT", "target.txt");
  FaultyHostCalls calls;
  tree.host_calls = &calls;
  auto dos = tree.make();
  calls.fail(HostFunction::OpenatBeneath, 1, EMFILE, true);
  auto opened = dos->open("C:\\LINK.TXT", 0);
  if (calls.count(HostFunction::OpenatBeneath) == 0) GTEST_SKIP() << "links are not followed here";
  EXPECT_FALSE(opened.ok());
  EXPECT_EQ(opened.error, dos_error::kTooManyOpenFiles);
}

}  // namespace
}  // namespace kormix::platform
