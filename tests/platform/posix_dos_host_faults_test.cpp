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
#include <vector>

#include "platform/host_errors.h"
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
    int nth = 1;  // of the calls the fault concerns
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
  auto find_in_sub = [](DosServices& dos) {
    SearchArea area{};
    auto f = dos.find_first("C:\\SUB\\*.TXT", 0, area);
    return error_of(f.ok(), f.error);
  };
  auto delete_in_sub = [](DosServices& dos) {
    auto d = dos.delete_file("C:\\SUB\\E.TXT");
    return error_of(d.ok(), d.error);
  };
  auto delete_empty = [](DosServices& dos) {
    auto d = dos.delete_file("C:\\EMPTY.TXT");
    return error_of(d.ok(), d.error);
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
      // Inside find every host failure but a vanished entry is a general
      // failure, on the walk to the directory too; never "path not found".
      {"a find whose walk cannot look at its directory", HostFunction::Fstatat, "/sub", ENOMEM, false, find_in_sub,
       0x1F, 0x1F, critical_code::kGeneralFailure},
      {"a find whose walk cannot open its directory", HostFunction::Openat, "/sub", EMFILE, false, find_in_sub,
       0x1F, 0x1F, critical_code::kGeneralFailure},
      // A delete's failure that says nothing about the file is one of the
      // device, on its walk, its look and its unlink; never "not found".
      {"a delete whose walk cannot look at its directory", HostFunction::Fstatat, "/sub", ENOMEM, false,
       delete_in_sub, 0x1F, 0x1F, critical_code::kGeneralFailure},
      {"a delete whose walk cannot open its directory", HostFunction::Openat, "/sub", ENFILE, false, delete_in_sub,
       0x1F, 0x1F, critical_code::kGeneralFailure},
      {"a delete whose look at its file fails", HostFunction::Fstatat, "/empty.txt", ENOMEM, false, delete_empty,
       0x1F, 0x1F, critical_code::kGeneralFailure},
      {"a delete whose unlink has no descriptor", HostFunction::Unlinkat, "/empty.txt", EMFILE, false, delete_empty,
       0x1F, 0x1F, critical_code::kGeneralFailure},
      {"an unlink that meets an I/O error", HostFunction::Unlinkat, "/empty.txt", EIO, false, delete_empty, 0x1F,
       0x1F, critical_code::kGeneralFailure},
      {"the look right before the unlink of the file closed last", HostFunction::Fstatat, "/empty.txt", ENOMEM,
       false,
       [](DosServices& dos) {
         auto h = dos.open("C:\\EMPTY.TXT", 2);
         if (!h.ok() || !dos.close(h.value).ok()) return uint16_t{0xFFFF};
         auto d = dos.delete_file("C:\\EMPTY.TXT");
         return error_of(d.ok(), d.error);
       },
       0x1F, 0x1F, critical_code::kGeneralFailure, false, 3},
      // Whether another process holds the file: a file that cannot be asked
      // about counts as held.
      {"a delete that cannot open its file to ask", HostFunction::Openat, "/empty.txt", EMFILE, false, delete_empty,
       0x05, 0x20, std::nullopt},
      {"a delete whose lock probe fails", HostFunction::Lock, "/empty.txt", ENOMEM, false, delete_empty, 0x05, 0x20,
       std::nullopt},
      // The open keeps its table.
      {"an open whose walk has no descriptor left", HostFunction::Openat, "/sub", EMFILE, false,
       [](DosServices& dos) {
         auto h = dos.open("C:\\SUB\\E.TXT", 0);
         return error_of(h.ok(), h.error);
       },
       0x04, 0x04, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("data.txt", "abc");
    tree.file("empty.txt");
    tree.link("link.txt", "data.txt");
    tree.file("sub/e.txt");
    FaultyHostCalls calls;
    tree.host_calls = &calls;
    std::string failed = "nothing";
    tree.problem_observer = [&failed](const Problem& problem) { failed = problem.describe(); };
    auto dos = tree.make();
    ASSERT_TRUE(dos);
    dos->set_critical_error_handler(throwing_handler);
    calls.fail_on(c.function, c.suffix, c.err, c.nth, c.from_then_on);
    std::optional<CriticalError> critical;
    try {
      EXPECT_EQ(c.call(*dos), c.error) << "failed: " << failed;
    } catch (const CriticalThrown& thrown) {
      critical = thrown.error;
    }
    EXPECT_EQ(dos->extended_error(), c.extended) << "failed: " << failed;
    EXPECT_GT(calls.failed(), 0) << "the fault was never reached";
    ASSERT_EQ(critical.has_value(), c.critical.has_value()) << "failed: " << failed;
    if (c.critical) {
      EXPECT_EQ(critical->code, *c.critical);
      EXPECT_EQ(critical->not_disk_transfer, !c.disk_transfer);
      EXPECT_EQ(critical->device_attribute, 0);
    }
    EXPECT_EQ(tree.read("data.txt"), std::optional<std::string>("abc"));
    EXPECT_TRUE(tree.exists("empty.txt"));
    EXPECT_TRUE(tree.exists("sub/e.txt"));
  }
}

// A failure keeps the host call it came from and the name it concerned
// until its DOS answer is chosen, where it can be told (a failing test or a
// bug report says what failed); a step that does not know the call names
// what it was doing it for.
TEST(HostFaults, AFailureSaysWhichCallFailedOnWhichName) {
  struct Case {
    const char* what;
    HostFunction function;
    const char* suffix;
    int err;
    std::function<void(DosServices&)> call;
    const char* failed;  // the problem's description
    int nth = 1;
  };
  auto find = [](const char* pattern) {
    return [pattern](DosServices& dos) {
      SearchArea area{};
      dos.find_first(pattern, 0, area);
    };
  };
  auto remove = [](const char* name) { return [name](DosServices& dos) { dos.delete_file(name); }; };
  const Case cases[] = {
      {"the look at a match", HostFunction::Fstatat, "/data.txt", EACCES, find("C:\\D*.TXT"),
       "fstatat(\"data.txt\"): Permission denied (errno 13), a failure of the search"},
      {"the look at the directory of a find", HostFunction::Fstatat, "/sub", ENOMEM, find("C:\\SUB\\*.TXT"),
       "\"SUB\": Cannot allocate memory (errno 12), a failure of the search"},
      {"the open of the directory of a find", HostFunction::Openat, "/sub", EMFILE, find("C:\\SUB\\*.TXT"),
       "openat(\"sub\"): Too many open files (errno 24), a failure of the search"},
      {"the scan of the root for a find", HostFunction::ReadDirectory, "", EIO, find("C:\\*.TXT"),
       "\".\": Input/output error (errno 5), a failure of the search"},
      {"the scan of a directory for a find", HostFunction::ReadDirectory, "", EIO, find("C:\\SUB\\*.TXT"),
       "\"sub\": Input/output error (errno 5), a failure of the search"},
      {"the unlink of a delete", HostFunction::Unlinkat, "/empty.txt", EIO, remove("C:\\EMPTY.TXT"),
       "unlinkat(\"empty.txt\"): Input/output error (errno 5)"},
      {"the open that makes a file", HostFunction::Openat, "/new.txt", ENOSPC,
       [](DosServices& dos) { dos.create("C:\\NEW.TXT", 0); },
       "openat(\"new.txt\"): No space left on device (errno 28)"},
      {"the look right before the unlink of the file closed last", HostFunction::Fstatat, "/empty.txt", ENOMEM,
       [](DosServices& dos) {
         auto h = dos.open("C:\\EMPTY.TXT", 2);
         if (h.ok()) dos.close(h.value);
         dos.delete_file("C:\\EMPTY.TXT");
       },
       "fstatat(\"empty.txt\"): Cannot allocate memory (errno 12)", 3},
      {"the close of a file", HostFunction::Close, "/data.txt", EIO,
       [](DosServices& dos) {
         auto h = dos.open("C:\\DATA.TXT", 1);
         if (h.ok()) dos.close(h.value);
       },
       "close: Input/output error (errno 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("data.txt", "abc");
    tree.file("empty.txt");
    tree.file("sub/e.txt");
    FaultyHostCalls calls;
    tree.host_calls = &calls;
    std::vector<std::string> failed;
    tree.problem_observer = [&failed](const Problem& problem) { failed.push_back(problem.describe()); };
    auto dos = tree.make();
    ASSERT_TRUE(dos);
    dos->set_critical_error_handler(throwing_handler);
    calls.fail_on(c.function, c.suffix, c.err, c.nth);
    try {
      c.call(*dos);
    } catch (const CriticalThrown&) {
    }
    ASSERT_GT(calls.failed(), 0) << "the fault was never reached";
    EXPECT_EQ(failed, std::vector<std::string>{c.failed});
  }
}

// An entry that vanishes between the scan (or the look) and the read of its
// attribute, by name or through a descriptor, is passed over as gone, as
// when two sweeps of the same files meet; any other failure of that read
// fails the search.
TEST(HostFaults, AnEntryThatVanishesBeforeItsAttributeReadIsPassedOver) {
  enum Before { Nothing, OpenAndClose };
  struct Case {
    const char* what;
    Before before;
    HostFunction function;
    const char* suffix;
    const char* pattern;
    std::vector<std::string> found_without;  // what the search reports once the entry is gone
  };
  const Case cases[] = {
      {"a match of a pattern, by name", Nothing, HostFunction::Getxattrat, "/a.txt", "C:\\?.TXT", {"B.TXT", "C.TXT"}},
      {"a name found by its look, by name", Nothing, HostFunction::Getxattrat, "/a.txt", "C:\\A.TXT", {}},
      {"a link's target, by descriptor", Nothing, HostFunction::Fgetxattr, "/link.txt", "C:\\LINK.TXT", {}},
      // The file is kept from its close (the host spells it as its DOS name).
      {"the file closed last, by its descriptor", OpenAndClose, HostFunction::Fgetxattr, "/C.TXT", "C:\\C.TXT", {}},
  };
  for (const Case& c : cases) {
    for (int err : {ENOENT, EIO}) {
      SCOPED_TRACE(std::string(c.what) + ": " + std::strerror(err));
      TempTree tree;
      tree.file("a.txt");
      tree.file("b.txt");
      tree.file("C.TXT");
      tree.link("link.txt", "a.txt");
      FaultyHostCalls calls;
      tree.host_calls = &calls;
      auto dos = tree.make();
      ASSERT_TRUE(dos);
      dos->set_critical_error_handler(throwing_handler);
      if (c.before == OpenAndClose) {
        auto h = dos->open(c.pattern, 2);
        ASSERT_TRUE(h.ok());
        ASSERT_TRUE(dos->close(h.value).ok());
      }
      calls.fail_on(c.function, c.suffix, err);
      std::vector<std::string> found;
      std::optional<CriticalError> critical;
      try {
        SearchArea area{};
        for (auto f = dos->find_first(c.pattern, 0, area); f.ok(); f = dos->find_next(area)) {
          found.emplace_back(area.name.data());
        }
        EXPECT_EQ(dos->extended_error(), dos_error::kNoMoreFiles);
      } catch (const CriticalThrown& thrown) {
        critical = thrown.error;
      }
      if (std::string(c.suffix) == "/link.txt" && calls.count(HostFunction::OpenatBeneath) == 0) {
        continue;  // links are not followed on this host: the link is no match at all
      }
      ASSERT_EQ(calls.failed(), 1) << "the fault was never reached";
      if (err == ENOENT) {
        EXPECT_FALSE(critical);
        EXPECT_EQ(found, c.found_without);
      } else {
        ASSERT_TRUE(critical);
        EXPECT_EQ(critical->code, critical_code::kGeneralFailure);
      }
    }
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
    auto h = dos->open("C:\\DATA.TXT", 1);
    ASSERT_TRUE(h.ok());
    const uint8_t bytes[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    std::optional<CriticalError> critical;
    try {
      auto w = dos->write(h.value, bytes, sizeof bytes);
      EXPECT_EQ(error_of(w.ok(), w.error), c.error);
      if (w.ok()) {
        EXPECT_EQ(w.value, 3);
      }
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
