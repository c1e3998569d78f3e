// Host failures one floor below the seam: a host call of the layer fails
// with an errno (through the fault double of the host calls), and the
// service answers as DOS would: a critical error of the right kind for a
// failing device, an ordinary error for a refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/posix_dos.h"
#include "support/faulty_host_calls.h"
#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

using kormix::testing::FaultyHostCalls;
using kormix::testing::HostFunction;
using testing::TempTree;

// The handler of the run-time layer never returns: it raises the run-time
// error. This one throws the critical error back to the test.
struct CriticalThrown {
  CriticalError error;
};
uint8_t throwing_handler(const CriticalError& error) { throw CriticalThrown{error}; }

uint16_t error_of(bool ok, uint16_t error) { return ok ? 0 : error; }

TEST(HostFaults, EachFailingHostCallGetsItsDosAnswer) {
  struct Case {
    const char* what;
    HostFunction function;
    const char* suffix;
    int err;
    bool from_then_on;
    std::function<uint16_t(DosServices&)> call;
    uint16_t error;                   // without a critical error
    uint16_t extended;                // after the call
    std::optional<uint8_t> critical;  // the code the handler gets
    bool disk_transfer = false;
  };
  auto read_data = [](DosServices& dos) {
    auto h = dos.open("C:\\DATA.TXT", 0);
    if (!h.ok()) return uint16_t{0xFFFF};
    uint8_t buffer[8];
    auto r = dos.read(h.value, buffer, sizeof buffer);
    return error_of(r.ok(), r.error);
  };
  auto write_data = [](DosServices& dos) {
    auto h = dos.open("C:\\DATA.TXT", 1);
    if (!h.ok()) return uint16_t{0xFFFF};
    const uint8_t byte = 'x';
    auto w = dos.write(h.value, &byte, 1);
    return error_of(w.ok(), w.error);
  };
  auto open_data = [](DosServices& dos) {
    auto h = dos.open("C:\\DATA.TXT", 0);
    return error_of(h.ok(), h.error);
  };
  const Case cases[] = {
      {"a read from a medium that is gone", HostFunction::Pread, "/data.txt", ENOMEDIUM, false, read_data, 0x1F,
       0x15, critical_code::kNotReady, true},
      {"a read that meets an I/O error", HostFunction::Pread, "/data.txt", EIO, false, read_data, 0x1F, 0x1E,
       critical_code::kReadFault, true},
      {"a write that meets an I/O error", HostFunction::Pwrite, "/data.txt", EIO, false, write_data, 0x1F, 0x1D,
       critical_code::kWriteFault, true},
      {"an open on a medium that is gone", HostFunction::Openat, "/data.txt", ENOMEDIUM, false, open_data, 0x1F,
       0x15, critical_code::kNotReady},
      {"a delete on a read-only medium", HostFunction::Unlinkat, "/empty.txt", EROFS, false,
       [](DosServices& dos) {
         auto d = dos.delete_file("C:\\EMPTY.TXT");
         return error_of(d.ok(), d.error);
       },
       0x1F, 0x13, critical_code::kWriteProtect},
      {"a search whose match cannot be described", HostFunction::Getxattrat, "/data.txt", ENOMEDIUM, false,
       [](DosServices& dos) {
         SearchArea area{};
         auto f = dos.find_first("C:\\D*.TXT", 0, area);
         return error_of(f.ok(), f.error);
       },
       0x1F, 0x1F, critical_code::kGeneralFailure},
      // A rename elsewhere that races every walk of the link leaves the
      // link refused, never followed out of the root nor taken for missing.
      {"a link whose walk is raced every time", HostFunction::OpenatBeneath, "/link.txt", EAGAIN, true,
       [](DosServices& dos) {
         auto h = dos.open("C:\\LINK.TXT", 0);
         return error_of(h.ok(), h.error);
       },
       0x05, 0x05, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("data.txt", "abc");
    tree.file("empty.txt");
    tree.link("link.txt", "data.txt");
    FaultyHostCalls calls;
    tree.host_calls = &calls;
    auto dos = tree.make();
    ASSERT_TRUE(dos);
    dos->set_critical_error_handler(throwing_handler);
    calls.fail_on(c.function, c.suffix, c.err, 1, c.from_then_on);
    std::optional<CriticalError> critical;
    try {
      EXPECT_EQ(c.call(*dos), c.error);
    } catch (const CriticalThrown& thrown) {
      critical = thrown.error;
    }
    EXPECT_EQ(dos->extended_error(), c.extended);
    EXPECT_GT(calls.failed(), 0) << "the fault was never reached";
    ASSERT_EQ(critical.has_value(), c.critical.has_value());
    if (c.critical) {
      EXPECT_EQ(critical->code, *c.critical);
      EXPECT_EQ(critical->not_disk_transfer, !c.disk_transfer);
      EXPECT_EQ(critical->device_attribute, 0);
    }
    EXPECT_EQ(tree.read("data.txt"), std::optional<std::string>("abc"));
    EXPECT_TRUE(tree.exists("empty.txt"));
  }
}

// A write that puts a part of its bytes on the disk and then fails is
// answered by that failure: an I/O error is a device failure, never the
// short count of a full disk. Only a lack of room ends a write short.
TEST(HostFaults, AWriteThatFailsAfterAPartIsAnsweredByItsFailure) {
  // The first host write puts 3 bytes on the disk; the next one fails.
  struct PartialWrite : HostCallsWrapper {
    using HostCallsWrapper::HostCallsWrapper;
    ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override {
      if (++writes == 1) return HostCallsWrapper::pwrite(fd, buffer, std::min<std::size_t>(count, 3), offset);
      errno = err;
      return -1;
    }
    int err = 0;
    int writes = 0;
  };
  struct Case {
    int err;
    uint16_t error;                   // 0: the write answers with a count
    std::optional<uint8_t> critical;  // the code the handler gets
  };
  const Case cases[] = {
      {EIO, 0x1F, critical_code::kWriteFault},
      {ENOMEM, 0x1F, std::nullopt},
      {ENOSPC, 0, std::nullopt},
      {EDQUOT, 0, std::nullopt},
      {EFBIG, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    TempTree tree;
    tree.file("data.txt", "abcdefgh");
    PartialWrite calls(posix_host_calls());
    calls.err = c.err;
    tree.host_calls = &calls;
    auto dos = tree.make();
    ASSERT_TRUE(dos);
    dos->set_critical_error_handler(throwing_handler);
    auto h = dos->open("C:\DATA.TXT", 1);
    ASSERT_TRUE(h.ok());
    const uint8_t bytes[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    std::optional<CriticalError> critical;
    try {
      auto w = dos->write(h.value, bytes, sizeof bytes);
      EXPECT_EQ(error_of(w.ok(), w.error), c.error);
      if (w.ok()) EXPECT_EQ(w.value, 3);
    } catch (const CriticalThrown& thrown) {
      critical = thrown.error;
    }
    ASSERT_EQ(critical.has_value(), c.critical.has_value());
    if (c.critical) {
      EXPECT_EQ(critical->code, *c.critical);
      EXPECT_FALSE(critical->not_disk_transfer);
    }
    EXPECT_EQ(calls.writes, 2);
    EXPECT_EQ(tree.read("data.txt"), std::optional<std::string>("123defgh"));
  }
}

}  // namespace
}  // namespace kormix::platform
