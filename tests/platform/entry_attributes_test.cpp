/*
 * Checks how entry_attributes makes the DOS attribute byte of a host file from its stat data and
 * its stored extended attribute. The fixture works on a real temporary tree, with a double over
 * the host calls that can make the attribute read fail with a chosen error. Three outcomes are
 * told apart: a byte, a refusal (no value, err 0) and a host failure (no value, err set).
 */
#include "platform/entry_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/dos_services.h"
#include "platform/temp_tree.h"
#include "support/faulty_host_calls.h"

namespace kormix::platform {
namespace {

using kormix::testing::FaultyHostCalls;
using kormix::testing::HostFunction;
using testing::TempTree;

class EntryAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("plain.txt", "x");
    // No write permission for anyone is what makes this file read-only to DOS.
    tree.file("locked.txt", "x", 0444);
    tree.dir("sub");
    // Opened through the double, which then knows the paths below it.
    dir_fd = calls.openat(AT_FDCWD, tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    ASSERT_GE(dir_fd, 0);
  }
  void TearDown() override { ::close(dir_fd); }

  // The byte of name, read by name in the root.
  std::optional<uint8_t> attributes_of(const std::string& name, int& err) {
    struct stat st {};
    // The stat data comes straight from the host, so only the attribute read can meet an injected
    // error.
    EXPECT_EQ(::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    Host host(calls);
    // The -1 says that there is no open descriptor, which sends the read by name below dir_fd.
    return entry_attributes(host, st, AttributeSource{-1, dir_fd, name.c_str()}, err);
  }

  TempTree tree;
  FaultyHostCalls calls;
  int dir_fd = -1;
};

TEST_F(EntryAttributesTest, ModeBitsWithoutStoredAttributes) {
  struct Case {
    std::string name;
    int err;  // of the attribute read; 0: the host's own answer
    uint8_t expected;
  };
  // These errors mean that nothing is stored or that the file system cannot store it. They count
  // as no stored bits, not as failures, and the mode alone decides; a directory gets no archive
  // bit.
  const Case cases[] = {
      {"plain.txt", ENODATA, attribute::kArchive},
      {"plain.txt", ENOTSUP, attribute::kArchive},
      {"plain.txt", EOPNOTSUPP, attribute::kArchive},
      {"locked.txt", ENODATA, attribute::kReadOnly | attribute::kArchive},
      {"sub", ENODATA, attribute::kDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.err));
    // The double knows the file by its path from the root of the tree, hence the slash.
    calls.fail_on(HostFunction::Getxattrat, "/" + c.name, c.err);
    int err = 0;
    EXPECT_EQ(attributes_of(c.name, err), std::optional<uint8_t>(c.expected));
    EXPECT_EQ(err, 0);
  }
}

TEST_F(EntryAttributesTest, StoredBitsJoinTheModeBits) {
  if (!tree.dos_attrib("locked.txt", "0x27")) GTEST_SKIP() << "the file system refuses user extended attributes";
  int err = 0;
  // Hidden, system and archive come from the stored byte; read-only from the mode.
  EXPECT_EQ(attributes_of("locked.txt", err),
            std::optional<uint8_t>(attribute::kReadOnly | attribute::kHidden | attribute::kSystem |
                                   attribute::kArchive));
  EXPECT_EQ(err, 0);
}

TEST_F(EntryAttributesTest, ARefusedReadIsRefusalAndAnythingElseAHostFailure) {
  struct Case {
    int err;
    int reported;  // 0: a refusal, no host failure
  };
  // Both kinds return no value, so a caller has to look at err to tell a refusal from a broken
  // disk.
  const Case cases[] = {{EACCES, 0}, {EPERM, 0}, {EIO, EIO}, {ENOMEDIUM, ENOMEDIUM}, {ENOMEM, ENOMEM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    calls.fail_on(HostFunction::Getxattrat, "/plain.txt", c.err);
    int err = 0;
    EXPECT_EQ(attributes_of("plain.txt", err), std::nullopt);
    EXPECT_EQ(err, c.reported);
  }
}

TEST_F(EntryAttributesTest, ReadThroughADescriptorWhenGiven) {
  // Opened through the double as well, so that it knows the descriptor.
  const int fd = calls.openat(dir_fd, "plain.txt", O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  calls.fail(HostFunction::Fgetxattr, 1, EIO);
  Host host(calls);
  int err = 0;
  EXPECT_EQ(entry_attributes(host, st, AttributeSource{fd}, err), std::nullopt);
  EXPECT_EQ(err, EIO);
  // With a descriptor given, the failed read is not tried again by name.
  EXPECT_EQ(calls.count(HostFunction::Getxattrat), 0);
  ::close(fd);
}

}  // namespace
}  // namespace kormix::platform
