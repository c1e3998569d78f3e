// The heap running out while a channel opens. Replaces the global operator
// new of this test program with one that fails on demand; it behaves as the
// standard one whenever no failure is asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "runtime/files_test_support.h"

namespace {

// The size from which the next allocation fails; 0 = none.
std::size_t g_fail_allocation_from = 0;

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (g_fail_allocation_from != 0 && size >= g_fail_allocation_from) {
    g_fail_allocation_from = 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kormix::runtime::files_testing {
namespace {

class ChannelMemoryTest : public FilesTest {};

TEST_F(ChannelMemoryTest, NoMemoryForTheRecordGives7AndLeavesNoHandleOpen) {
  write_file("a.txt", "x");
  for (OpenMode mode : {OpenMode::Input, OpenMode::Output, OpenMode::Random}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fault().reset_counters();
    g_fail_allocation_from = 30000;
    EXPECT_EQ(raised([&] { open_channel(name("a.txt"), 1, 30000, mode); }), error::kOutOfMemory);
    g_fail_allocation_from = 0;
    EXPECT_FALSE(is_open(1));
    EXPECT_EQ(fault().calls(testing::DosFunction::Close), 1);
  }
  EXPECT_EQ(read_file("a.txt"), "x");
}

}  // namespace
}  // namespace kormix::runtime::files_testing
