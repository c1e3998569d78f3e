// File sharing between processes: what another kormix process may do with a
// file while this one holds it open.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_dos.h"
#include "support/faulty_host_calls.h"
#include "tests/platform/child_process.h"
#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

using kormix::testing::FaultyHostCalls;
using kormix::testing::HostFunction;
using testing::run_in_child;
using testing::TempTree;

// What another process gets: "0" or "code/extended".
std::string other_process(TempTree& tree, const std::function<DosStatus(DosServices&)>& call) {
  // The call runs on services that the child makes for itself from the same tree, so it shares no
  // handles with the services the test holds open. The tree has to outlive the child, because the
  // lambda refers to it.
  return run_in_child([&] {
    auto dos = tree.make();
    DosStatus r = call(*dos);
    // The extended code is asked of the same services object that made the call, before that
    // object goes away with the lambda. Code 5 with extended error 32 becomes "5/32".
    return r.ok() ? std::string("0") : std::to_string(r.error) + "/" + std::to_string(dos->extended_error());
  });
}

// The access is captured by value, so the returned function stays valid after this call. The
// handle itself is dropped, since only success or the error code matters to the caller.
std::function<DosStatus(DosServices&)> open_with(uint8_t access) {
  return [access](DosServices& dos) {
    auto h = dos.open("C:\\SHARED.TXT", access);
    return h.ok() ? DosStatus::success({}) : DosStatus::failure(h.error);
  };
}

DosStatus delete_shared(DosServices& dos) { return dos.delete_file("C:\\SHARED.TXT"); }

TEST(FileSharing, OpensOfAnotherProcess) {
  struct Case {
    const char* what;
    std::vector<uint8_t> held;  // the accesses this process holds open
    std::vector<uint8_t> closed;  // indexes into held closed again before the other process tries
    uint8_t other_access;
    std::string answer;
  };
  // The rows amount to two rules: a read is refused while a handle with write access is still open
  // here, and a write is refused while any handle is. With held {0, 2} and closed {1}, the handle
  // with access 2 goes and the reader stays, so access 0 gets "0" but access 2 gets "5/32".
  const Case cases[] = {
      {"nothing held, read", {}, {}, 0, "0"},
      {"nothing held, write", {}, {}, 2, "0"},
      {"reader held, read", {0}, {}, 0, "0"},
      {"reader held, write", {0}, {}, 1, "5/32"},
      {"reader held, read/write", {0}, {}, 2, "5/32"},
      {"writer held, read", {1}, {}, 0, "5/32"},
      {"read/write held, read", {2}, {}, 0, "5/32"},
      {"read/write held, write", {2}, {}, 2, "5/32"},
      {"two writers, one closed", {2, 2}, {0}, 0, "5/32"},
      {"two writers, the other closed", {2, 2}, {1}, 0, "5/32"},
      {"reader then writer, writer closed", {0, 2}, {1}, 0, "0"},
      {"reader then writer, writer closed, write", {0, 2}, {1}, 2, "5/32"},
      {"reader then writer, reader closed", {0, 2}, {0}, 0, "5/32"},
      {"all closed again", {0, 2}, {0, 1}, 2, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("shared.txt", "shared");
    auto dos = tree.make();
    std::vector<Handle> handles;
    for (uint8_t access : c.held) {
      auto h = dos->open("C:\\SHARED.TXT", access);
      ASSERT_TRUE(h.ok()) << "the same process never conflicts with itself";
      handles.push_back(h.value);
    }
    // Handles were pushed in the order of held, so an index names the same open in both lists.
    for (uint8_t index : c.closed) ASSERT_TRUE(dos->close(handles[index]).ok());
    EXPECT_EQ(other_process(tree, open_with(c.other_access)), c.answer);
  }
}

TEST(FileSharing, DeleteOfAFileAnotherProcessHolds) {
  struct Case {
    const char* what;
    // A signed type leaves room for -1; the value is narrowed to uint8_t only once it is known to
    // be 0 or more.
    int held_access;  // -1: not held
    std::string answer;
  };
  const Case cases[] = {
      {"not held", -1, "0"},
      {"held for reading", 0, "5/32"},
      {"held for writing", 1, "5/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("shared.txt", "shared");
    auto dos = tree.make();
    if (c.held_access >= 0) {
      // The handle is not kept, yet the file stays held until dos goes away at the end of the
      // iteration.
      ASSERT_TRUE(dos->open("C:\\SHARED.TXT", static_cast<uint8_t>(c.held_access)).ok());
    }
    EXPECT_EQ(other_process(tree, delete_shared), c.answer);
    // The file must be gone exactly when the answer is "0", so a refusal that deleted it anyway
    // would fail here.
    EXPECT_EQ(tree.exists("shared.txt"), c.answer != "0");
  }
}

TEST(FileSharing, CreatedFilesAreHeldToo) {
  TempTree tree;
  auto dos = tree.make();
  auto h = dos->create("C:\\SHARED.TXT", 0);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(other_process(tree, open_with(0)), "5/32");
  EXPECT_EQ(other_process(tree, delete_shared), "5/32");
  ASSERT_TRUE(dos->close(h.value).ok());
  // This open also shows that the refused delete left the file in place and that closing the
  // created handle ended the hold.
  EXPECT_EQ(other_process(tree, open_with(2)), "0");
}

TEST(FileSharing, OwnProcessMayDeleteWhatItHoldsOpen) {
  // The run-time layer decides about its own channels; the layer does not.
  TempTree tree;
  tree.file("shared.txt");
  auto dos = tree.make();
  auto h = dos->open("C:\\SHARED.TXT", 2);
  ASSERT_TRUE(h.ok());
  auto again = dos->open("C:\\SHARED.TXT", 2);
  ASSERT_TRUE(again.ok());
  // Two handles are open at this point, and both must still close without error after the name is
  // gone.
  EXPECT_TRUE(dos->delete_file("C:\\SHARED.TXT").ok());
  EXPECT_TRUE(dos->close(h.value).ok());
  EXPECT_TRUE(dos->close(again.value).ok());
}

// A file system that supports no locks at all (its lock call answers
// EOPNOTSUPP or ENOSYS) protects no process from another, as DOS without
// file sharing: opens take no lock, and a delete finds the file not held.
// Any other failure of the lock call fails closed: the open is refused, and
// the file counts as held.
TEST(FileSharing, OnlyAFileSystemWithoutLocksGoesUnprotected) {
  struct Case {
    int err;
    bool no_locks;
    uint16_t open_error;  // when the open fails closed
  };
  const Case cases[] = {
      {EOPNOTSUPP, true, 0}, {ENOSYS, true, 0}, {ENOLCK, false, 0x05}, {EINVAL, false, 0x05}, {EIO, false, 0x1F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    TempTree tree;
    tree.file("shared.txt", "shared");
    tree.file("other.txt", "other");
    FaultyHostCalls calls;
    tree.host_calls = &calls;
    auto dos = tree.make();
    ASSERT_TRUE(dos);
    dos->set_critical_error_handler([](const CriticalError&) -> uint8_t { return 0; });
    calls.fail(HostFunction::Lock, 1, c.err, true);
    auto h = dos->open("C:\\SHARED.TXT", 2);
    EXPECT_EQ(h.ok(), c.no_locks);
    if (h.ok()) {
      EXPECT_TRUE(dos->close(h.value).ok());
    } else {
      EXPECT_EQ(h.error, c.open_error);
    }
    // The delete's check of a file this process does not hold.
    auto deleted = dos->delete_file("C:\\OTHER.TXT");
    EXPECT_EQ(deleted.ok(), c.no_locks);
    if (!deleted.ok()) {
      EXPECT_EQ(deleted.error, 0x05);
      EXPECT_EQ(dos->extended_error(), dos_error::kSharingViolation);
    }
    EXPECT_EQ(tree.exists("other.txt"), !c.no_locks);
    EXPECT_GT(calls.failed(), 0);
  }
}

}  // namespace
}  // namespace kormix::platform
