// The heap running out right after a create or a delete made its host
// change: the DOS call answers what the host did, and the directory's index,
// which could not follow, is let go rather than trusted or failed over.
// Replaces the global operator new of this test program with one that
// fails every allocation while asked to; otherwise it is the standard one.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "platform/host_calls.h"
#include "platform/posix_dos.h"
#include "support/failing_allocations.h"
#include "tests/platform/temp_tree.h"

KORMIX_FAILING_OPERATOR_NEW()

namespace kormix::platform {
namespace {

using testing::TempTree;

// The real host calls; once armed, every allocation fails from the moment
// an unlink or a create has succeeded.
class OutOfMemoryAfterChange : public HostCallsWrapper {
 public:
  OutOfMemoryAfterChange() : HostCallsWrapper(posix_host_calls()) {}
  bool armed = false;
  bool changed = false;  // the host change was made, and allocations fail since
  kormix::testing::AllocationCounts counts;

  void fail_from_now() {
    changed = true;
    kormix::testing::arm_allocation_failures(counts, 1, true);
  }

  int unlinkat(int dir_fd, const char* path, int flags) override {
    const int rc = HostCallsWrapper::unlinkat(dir_fd, path, flags);
    if (rc == 0 && armed) fail_from_now();
    return rc;
  }
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    const int rc = HostCallsWrapper::openat(dir_fd, path, flags, mode);
    if (rc >= 0 && (flags & O_CREAT) != 0 && armed) fail_from_now();
    return rc;
  }
};

TEST(IndexMemory, AChangeMadeIsAnsweredAsMadeWhenTheIndexCannotFollowIt) {
  enum class Step { DeleteFound, DeleteKept, Create };
  struct Case {
    const char* what;
    Step step;
  };
  const Case cases[] = {
      {"the delete of a name the index resolved", Step::DeleteFound},
      {"the delete of the kept file just closed", Step::DeleteKept},
      {"a create", Step::Create},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("Target.Txt");
    tree.file("Other.Txt", "x");
    tree.file("Later.Txt", "y");
    // Let the tick of the tree's making pass, so that the index is trusted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    OutOfMemoryAfterChange calls;
    tree.host_calls = &calls;
    auto dos = tree.make();
    ASSERT_TRUE(dos);
    // A mixed-case name gives the directory its index.
    auto other = dos->open("C:\\OTHER.TXT", 0);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(dos->close(other.value).ok());

    bool threw = false;
    DosStatus status;
    DosResult<Handle> created;
    if (c.step == Step::DeleteKept) {
      // Closed empty after an open the index chose, the file is kept for its delete.
      auto target = dos->open("C:\\TARGET.TXT", 2);
      ASSERT_TRUE(target.ok());
      ASSERT_TRUE(dos->close(target.value).ok());
    }
    calls.armed = true;
    try {
      if (c.step == Step::Create) {
        created = dos->create("C:\\NEW.TXT", 0);
      } else {
        status = dos->delete_file("C:\\TARGET.TXT");
      }
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    kormix::testing::g_allocation_failures = {};
    const bool ran_out = calls.changed;
    calls.armed = false;
    EXPECT_TRUE(ran_out) << "the host change was not made";
    EXPECT_FALSE(threw);
    if (c.step == Step::Create) {
      ASSERT_TRUE(created.ok()) << created.error;
      EXPECT_TRUE(tree.exists("new.txt"));
      ASSERT_TRUE(dos->close(created.value).ok());
    } else {
      EXPECT_TRUE(status.ok()) << status.error;
      EXPECT_FALSE(tree.exists("Target.Txt"));
    }
    // What the index could not record is not lost: the names still resolve
    // as the disk says.
    auto later = dos->open("C:\\LATER.TXT", 0);
    EXPECT_TRUE(later.ok()) << later.error;
    if (later.ok()) {
      EXPECT_TRUE(dos->close(later.value).ok());
    }
    EXPECT_EQ(dos->open("C:\\TARGET.TXT", 0).error, c.step == Step::Create ? 0 : dos_error::kFileNotFound);
    auto again = dos->open("C:\\NEW.TXT", 0);
    EXPECT_EQ(again.error, c.step == Step::Create ? 0 : dos_error::kFileNotFound);
  }
}

}  // namespace
}  // namespace kormix::platform
