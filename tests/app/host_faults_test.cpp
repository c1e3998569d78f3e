// The whole program over the real services layer, with the host's calls
// failed or the tree changed at chosen moments one floor below the layer:
// nothing that holds data is deleted, no record is lost, and no host
// failure turns into a quietly different result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cleanup.h"
#include "platform/posix_dos.h"
#include "runtime/program/program.h"
#include "app/sweep_dos.h"
#include "app/sweep_invariants.h"
#include "support/fault_dos.h"
#include "support/faulty_host_calls.h"

namespace kormix::app {
namespace {

namespace fs = std::filesystem;
using testing::DosFunction;
using testing::FaultyHostCalls;
using testing::HostFunction;

constexpr uint16_t kDiskFile = 0x0002;  // 4400h of a redirected handle: no exit prompt, no key wait

// The messages of the report lines that make up output; "<garbage>" when
// anything else is printed.
std::vector<std::string> messages_of(const std::string& output) {
  sweep::Reports r = sweep::split_reports(output);
  if (!r.rest.empty()) r.messages.push_back("<garbage>");
  return r.messages;
}

using Names = std::vector<std::string>;

class HostFaultsTest : public sweep::ScratchTreeTest {
 protected:
  void put(const std::string& name, const std::string& bytes) const { write(name, bytes); }
  std::optional<std::string> bytes_of(const std::string& name) const {
    std::ifstream in(root / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(root / name)); }

    static std::string bytes_of_tree(const sweep::Tree& tree, const std::string& name) {
    auto it = tree.find(name);
    return it == tree.end() ? std::string() : it->second.bytes;
  }

  // One run of the program with tail over the layer on these host calls;
  // the report lines it printed, or "<no layer>" when the layer refused to
  // start (the real program then exits with status 2, nothing touched).
  // arm, when given, runs once the layer has started, and prepare with the
  // program's services before the run. No descriptor outlives the layer.
  std::vector<std::string> run(const std::string& tail, platform::HostCalls& calls,
                               const std::function<void()>& arm = {},
                               const std::function<void(sweep::SweepDos&)>& prepare = {}) {
    const int before = sweep::open_descriptors(true);
    std::string output;
    {
      platform::PosixDosConfig config;
      config.start_directory = root.string();
      config.host_calls = &calls;
      std::string error;
      auto real = platform::make_posix_dos(config, error);
      if (!real) return {"<no layer>"};
      if (arm) arm();
      sweep::SweepDos dos(*real);
      dos.set_command_tail(tail);
      dos.set_environment({});
      dos.set_device_information_answer(platform::kStandardInput, kDiskFile);
      dos.set_device_information_answer(platform::kStandardOutput, kDiskFile);
      if (prepare) prepare(dos);
      sweep::run_to_end(dos);
      output = dos.console_output();
      last_deleted = dos.deleted;
    }
    EXPECT_EQ(sweep::open_descriptors(true), before) << "a host descriptor outlived the run";
    last_output = output;
    return messages_of(output);
  }

  // What the last run printed, and the names the layer deleted for it.
  std::string last_output;
  std::vector<std::string> last_deleted;

 public:
  void sweep_fixture();
  void recorded_fixture();
};

// A listed file that gains data, or is replaced, after its length was
// checked and before its unlink is kept: the run reports and stops there,
// with every earlier deletion recorded.
TEST_F(HostFaultsTest, AListedFileChangedAfterItsLengthCheckIsKept) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& file);
  };
  const Case cases[] = {
      {"a writer appends", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "data"; }},
      {"an editor saves over it by rename",
       [](const fs::path& f) {
         std::ofstream(f.string() + ".new") << "saved";
         fs::rename(f.string() + ".new", f);
       }},
      {"an empty file replaces it",
       [](const fs::path& f) {
         std::ofstream(f.string() + ".new");
         fs::rename(f.string() + ".new", f);
       }},
  };
  // The moment the layer has read the file's length, and the find between
  // the close and the delete (which answers as the file was closed).
  const bool at_find_moments[] = {false, true};
  for (bool at_find : at_find_moments) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(at_find ? "at the find: " : "after the length: ") + c.what);
      start_over();
      put("Files.lst", "A.TXT\r\nB.TXT\r\nC.TXT\r\n");
      for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) put(name, "");
      FaultyHostCalls calls;
      auto change = [&] { c.change(root / "B.TXT"); };
      if (at_find) {
        calls.before(HostFunction::Fgetxattr, "", change, 2);
      } else {
        calls.after(HostFunction::Fstat, "/B.TXT", change);
      }
      EXPECT_EQ(run("", calls), Names{"Path/File access error"});
      EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\r\n");
      EXPECT_FALSE(exists("A.TXT"));
      EXPECT_TRUE(exists("B.TXT"));
      EXPECT_TRUE(exists("C.TXT")) << "the run went on after the refusal";
      if (std::string(c.what) != "an empty file replaces it") {
        EXPECT_NE(bytes_of("B.TXT"), "");
      }
    }
  }
}

// A recorded deletion keeps its list when the list changed after it was read:
// the new names are some sweep's record, and nothing of them was done yet.
TEST_F(HostFaultsTest, ARecordedDeletionKeepsAListRewrittenAfterItWasRead) {
  put("filekill.lst", "A.TXT\r\n");
  put("A.TXT", "x");
  FaultyHostCalls calls;
  calls.after(HostFunction::Close, "/filekill.lst",
              [&] { std::ofstream(root / "filekill.lst", std::ios::app) << "NEW.TXT\r\n"; });
  EXPECT_EQ(run("/D", calls), Names{"Path/File access error"});
  EXPECT_FALSE(exists("A.TXT"));
  EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\r\nNEW.TXT\r\n");
}

// When the layer cannot learn whether another process holds a file, the
// file counts as held: a list another user's sweep is writing stays.
TEST_F(HostFaultsTest, TheHeldByAnotherProcessCheckFailsClosed) {
  for (int err : {EACCES, EMFILE, EIO}) {
    SCOPED_TRACE(std::strerror(err));
    start_over();
    put("filekill.lst", "SUB\\FILEKILL.LST\r\n");
    put("sub/filekill.lst", "THEIR.TXT\r\n");
    FaultyHostCalls calls;
    calls.fail_on(HostFunction::Openat, "sub/filekill.lst", err);
    EXPECT_EQ(run("/D", calls), Names{"Path/File access error"});
    EXPECT_EQ(bytes_of("sub/filekill.lst"), "THEIR.TXT\r\n");
    EXPECT_EQ(bytes_of("filekill.lst"), "SUB\\FILEKILL.LST\r\n");
  }
}

// Host failures inside a search, on the walk to its directory too, are
// failures of the device (57), never "no more files" nor "not found": /D
// then stops with the match undone and its list kept.
TEST_F(HostFaultsTest, AHostFailureInASearchStopsTheRecordedDeletion) {
  struct Case {
    const char* what;
    HostFunction function;
    const char* suffix;
    int err;
  };
  const Case cases[] = {
      {"a match cannot be examined", HostFunction::Fstatat, "/y.bak", EIO},
      {"a match cannot be examined (no memory)", HostFunction::Fstatat, "/y.bak", ENOMEM},
      {"its attributes cannot be read", HostFunction::Getxattrat, "/y.bak", EIO},
      {"the directory cannot be scanned", HostFunction::ReadDirectory, "", EIO},
      {"the directory cannot be scanned (no descriptor)", HostFunction::ReadDirectory, "", EMFILE},
      {"the directory cannot be described", HostFunction::Fstat, "", EIO},
      {"the walk cannot look at the directory (no memory)", HostFunction::Fstatat, "/sub", ENOMEM},
      {"the walk cannot look at the directory (no descriptor)", HostFunction::Fstatat, "/sub", EMFILE},
      {"the walk cannot open the directory (no memory)", HostFunction::Openat, "/sub", ENOMEM},
      {"the walk cannot open the directory (no descriptor)", HostFunction::Openat, "/sub", EMFILE},
      {"the walk cannot open the directory (none in the system)", HostFunction::Openat, "/sub", ENFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    put("sub/x.bak", "");
    put("sub/y.bak", "");
    put("filekill.lst", "SUB\\*.BAK\r\n");
    FaultyHostCalls calls;
    EXPECT_EQ(run("/D", calls, [&] { calls.fail_on(c.function, c.suffix, c.err, 1, true); }),
              Names{"Device I/O error"});
    EXPECT_TRUE(exists("filekill.lst")) << "the list went with a match undone";
    EXPECT_TRUE(exists("sub/y.bak"));
  }
}

// The delete's walk, look and unlink: a failure of the host that says
// nothing about the file is a device failure (57), never "not found" (53);
// the check whether another process holds the file fails closed (75). (The
// walk opened the directory for the open before; a walk's open is a case
// of its own below the seam.)
TEST_F(HostFaultsTest, AHostFailureOfADeleteIsNeverAMissingFile) {
  struct Case {
    const char* what;
    HostFunction function;
    const char* suffix;
    const char* message;
  };
  const Case cases[] = {
      {"the walk looks at the directory", HostFunction::Fstatat, "/sub", "Device I/O error"},
      {"the look at the file", HostFunction::Fstatat, "/sub/e.txt", "Device I/O error"},
      {"the unlink", HostFunction::Unlinkat, "/sub/e.txt", "Device I/O error"},
      {"the open that asks whether another process holds it", HostFunction::Openat, "/sub/e.txt",
       "Path/File access error"},
      {"the lock probe", HostFunction::Lock, "/sub/e.txt", "Path/File access error"},
  };
  for (const Case& c : cases) {
    for (int err : {ENOMEM, EMFILE, ENFILE, EIO}) {
      SCOPED_TRACE(std::string(c.what) + ": " + std::strerror(err));
      start_over();
      put("Files.lst", "SUB\\E.TXT\r\n");
      put("sub/e.txt", "");
      FaultyHostCalls calls;
      // From the start of the delete on, the call fails.
      const Names messages = run("", calls, {}, [&](sweep::SweepDos& dos) {
        dos.around_searches_and_deletes = [&, armed = false](DosFunction function, bool done) mutable {
          if (function != DosFunction::DeleteFile || done || armed) return;
          armed = true;
          calls.fail_on(c.function, c.suffix, err, 1, true);
        };
      });
      EXPECT_EQ(messages, Names{c.message});
      EXPECT_GT(calls.failed(), 0) << "the fault was never reached";
      EXPECT_TRUE(exists("sub/e.txt"));
      EXPECT_EQ(bytes_of("filekill.lst"), "");
    }
  }
}

// A read of an attribute that the host refuses makes an entry that refuses
// access: find does not match it, and nothing else is wrong.
TEST_F(HostFaultsTest, ARefusedAttributeReadIsAnEntryThatRefusesAccess) {
  put("x.bak", "");
  put("y.bak", "");
  put("filekill.lst", "*.BAK\r\n");
  FaultyHostCalls calls;
  calls.fail_on(HostFunction::Getxattrat, "/y.bak", EACCES, 1, true);
  EXPECT_EQ(run("/D", calls), Names{});
  EXPECT_FALSE(exists("x.bak"));
  EXPECT_TRUE(exists("y.bak"));
  EXPECT_FALSE(exists("filekill.lst"));
}

// An I/O error while looking a listed name up is a device failure (57),
// never the "not found" that would have the sweep create the file anew.
TEST_F(HostFaultsTest, AnIoErrorOnANameProbeIsADeviceError) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "through the directory index" : "by the spelling probes");
    start_over();
    // An exact spelling in a directory without an index is probed; a
    // mixed-case host name is looked up in the index that the first name's
    // lookup built.
    put("Files.lst", indexed ? "SUB\\FIRST.TXT\r\nSUB\\EMPTY.TXT\r\n" : "SUB\\DATA.TXT\r\n");
    put(indexed ? "sub/Empty.Txt" : "sub/DATA.TXT", indexed ? "" : "data");
    if (indexed) put("sub/First.Txt", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an index built now is current
    FaultyHostCalls calls;
    // Once: a lookup that took the failure for "missing" would find the
    // file by its next road and hide the failure.
    calls.fail_on(HostFunction::Fstatat, indexed ? "/Empty.Txt" : "/DATA.TXT", EIO);
    EXPECT_EQ(run("", calls), Names{"Device I/O error"});
    EXPECT_EQ(bytes_of(indexed ? "sub/Empty.Txt" : "sub/DATA.TXT"), indexed ? "" : "data");
    EXPECT_FALSE(exists("sub/empty.txt"));
    EXPECT_FALSE(exists("sub/data.txt"));
    EXPECT_EQ(bytes_of("filekill.lst"), indexed ? "SUB\\FIRST.TXT\r\n" : "");
  }
}

// A write of the record that puts a part of its block on the disk and then
// fails ends the run with that failure, and the record keeps only whole
// lines: those of a short write count, those of a write that failed are
// given up with its block. No later /D reads the front of a name.
TEST_F(HostFaultsTest, ARecordWriteThatFailsHalfWayKeepsOnlyWholeLines) {
  // The record's first block is written whole; the host write of the second
  // puts 100 bytes on the disk, and the next one, for the rest, fails.
  struct PartialWrite : platform::HostCallsWrapper {
    using HostCallsWrapper::HostCallsWrapper;
    ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override {
      ++writes;
      if (writes == 1) return HostCallsWrapper::pwrite(fd, buffer, count, offset);
      if (writes == 2) return HostCallsWrapper::pwrite(fd, buffer, std::min<std::size_t>(count, 100), offset);
      errno = err;
      return -1;
    }
    int err = 0;
    int writes = 0;
  };
  // Lines of 14 bytes: 36 whole ones in the first block, 43 in 612 bytes.
  // Of 80 names the second block is written for the 74th line, of 60 by
  // the end of the run.
  const struct {
    int err;
    int names;
    const char* message;
    std::size_t kept;
  } cases[] = {
      {EIO, 80, "Device fault", 36 * 14},    {ENOSPC, 80, "Disk full", 43 * 14}, {EFBIG, 80, "Disk full", 43 * 14},
      {EIO, 60, "Device fault", 36 * 14},    {ENOSPC, 60, "Disk full", 43 * 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.err)) + ", " + std::to_string(c.names) + " names");
    start_over();
    std::string list;
    for (int i = 0; i < c.names; ++i) {
      const std::string name = "FILE" + std::to_string(1000 + i) + ".TMP";
      list += name + "\r\n";
      put(name, "");
    }
    put("Files.lst", list);
    PartialWrite calls(platform::posix_host_calls());
    calls.err = c.err;
    EXPECT_EQ(run("", calls), Names{c.message});
    EXPECT_EQ(bytes_of("filekill.lst"), list.substr(0, c.kept));
    // The name whose line filled the second block was deleted before it;
    // none after it was.
    const int last_deleted = c.names == 80 ? 73 : 59;
    EXPECT_FALSE(exists("FILE" + std::to_string(1000 + last_deleted) + ".TMP"));
    if (c.names == 80) {
      EXPECT_TRUE(exists("FILE1074.TMP"));
    }
  }
}

// A file that appears between the create's failed open and its own create
// belongs to someone else: it is never opened for writing nor changed.
TEST_F(HostFaultsTest, AFilePlantedBeforeTheCreateIsNeverWritten) {
  put("Files.lst", "NEW.TXT\r\n");
  FaultyHostCalls calls;
  calls.before(HostFunction::Openat, "/new.txt", [&] {
    put("new.txt", "mine");
    chmod((root / "new.txt").c_str(), 0444);
  });
  EXPECT_EQ(run("", calls), Names{"Path/File access error"});
  EXPECT_EQ(bytes_of("new.txt"), "mine");
  struct stat st {};
  ASSERT_EQ(stat((root / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(bytes_of("filekill.lst"), "");
}

// The index is kept across the run's own delete only when nobody else changed
// the directory since it last looked: a file made meanwhile is seen.
TEST_F(HostFaultsTest, AFileMadeBeforeAnOwnDeleteIsStillFound) {
  put("a.tmp", "");
  put("Mixed.Lst", "");
  put("filekill.lst", "MIXED.LST\r\nA.TMP\r\n*.TMP\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the index built next is not racy
  FaultyHostCalls calls;
  // MIXED.LST was found through the index; its delete is asking whether
  // another process holds it, just before it looks at the directory.
  calls.before(HostFunction::Lock, "/Mixed.Lst", [&] { put("late.tmp", ""); });
  EXPECT_EQ(run("/D", calls), Names{});
  EXPECT_FALSE(exists("late.tmp")) << "a file made by another process hid in the index";
  EXPECT_FALSE(exists("a.tmp"));
  EXPECT_FALSE(exists("filekill.lst"));
}

// Long ".\" runs make the recorded names pass one 512-byte block.
std::string dotted(const std::string& name) {
  std::string out;
  for (int i = 0; i < 45; ++i) out += ".\\";
  return out + name;
}

// What a tree holds, without the inode numbers that differ between fixtures.
std::map<std::string, std::string> contents(const sweep::Tree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [name, e] : tree) out[name] = std::string(1, e.type) + std::to_string(e.mode) + ":" + e.bytes;
  return out;
}

using sweep::Listed;
const std::vector<Listed> kSweep = {
    {dotted("EMPTY1.TXT"), "EMPTY1.TXT", Listed::Empty},
    {"DATA.TXT", "DATA.TXT", Listed::Data},
    {dotted("empty2.txt"), "empty2.txt", Listed::Empty},
    {dotted("SUB\\Empty3.Txt"), "sub/Empty3.Txt", Listed::Empty},
    {"SUB\\DATA2.TXT", "sub/data2.txt", Listed::Data},
    {"NEW.TXT", "new.txt", Listed::Missing},
    {dotted("EMPTY4.TXT"), "EMPTY4.TXT", Listed::Empty},
    {dotted("EMPTY5.TXT"), "EMPTY5.TXT", Listed::Empty},
};

const std::vector<sweep::Recorded> kDeletion = {
    {dotted("GONE1.TXT"), {"GONE1.TXT"}},
    {"*.LOG", {"a.log", "b.log"}},
    {"SUB\\GONE2.TXT", {"sub/gone2.txt"}},
};

void HostFaultsTest::sweep_fixture() {
  start_over();
  std::string list;
  for (const Listed& l : kSweep) {
    list += l.line + "\r\n";
    if (l.state != Listed::Missing) put(l.host, l.state == Listed::Empty ? "" : "data");
  }
  put("Files.lst", list);
  put("UNLISTED.TXT", "");
}

void HostFaultsTest::recorded_fixture() {
  start_over();
  std::string list;
  for (const auto& r : kDeletion) {
    list += r.line + "\r\n";
    for (const auto& h : r.hosts) put(h, "x");
  }
  put("KEEP.TXT", "");
  put("sub/keep.log", "");
  put("filekill.lst", list);
}

// Every host call of a whole run failed in turn with EIO, EINTR and ENOMEM,
// checked by the same promises as the sweeps one floor up, and more: EINTR
// invisible (the run and the tree exactly as without it), and a recorded
// deletion's list gone only when every line was done.
TEST_F(HostFaultsTest, EveryHostCallFailedOnceKeepsThePromises) {
  for (bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded deletion" : "sweep");
    const char* tail = recorded ? "/D" : "";
    auto fixture = [&] { recorded ? recorded_fixture() : sweep_fixture(); };
    fixture();
    FaultyHostCalls clean;
    const Names clean_messages = run(tail, clean);
    const sweep::Tree clean_tree = sweep::snapshot(root);
    const std::size_t calls = clean.log().size();
    ASSERT_GT(calls, 40u);
    int broken = 0;
    for (std::size_t k = 1; k <= calls; ++k) {
      for (int err : {EIO, EINTR, ENOMEM}) {
        const testing::HostCall& at = clean.log()[k - 1];
        SCOPED_TRACE(std::string(std::strerror(err)) + " at call " + std::to_string(k) + " (" +
                     testing::host_function_name(at.function) + " " + at.path + ")");
        fixture();
        const sweep::Tree before = sweep::snapshot(root);
        FaultyHostCalls faulty;
        faulty.fail(std::nullopt, static_cast<int>(k), err);
        const Names messages = run(tail, faulty);
        const sweep::Tree after = sweep::snapshot(root);
        if (messages == Names{"<no layer>"}) {
          EXPECT_NE(err, EINTR);
          EXPECT_EQ(after, before) << "a layer that did not start touched the tree";
          continue;
        }
        if (err == EINTR) {
          EXPECT_EQ(messages, clean_messages);
          EXPECT_EQ(contents(after), contents(clean_tree));
        }
        const sweep::Reports reports = sweep::split_reports(last_output);
        sweep::check_report_lines(reports, 3);
        const HostFunction failed = faulty.log()[k - 1].function;
        const bool write_failed =
            failed == HostFunction::Pwrite || failed == HostFunction::Write || failed == HostFunction::Ftruncate;
        if (recorded) {
          sweep::DeletionRun deletion{before, after, !reports.messages.empty(), 0};
          sweep::check_recorded_deletion(kDeletion, bytes_of_tree(before, "filekill.lst"), {"KEEP.TXT", "sub/keep.log"},
                                         deletion);
        } else {
          sweep::SweepRun sweep_run{before, after, last_deleted, write_failed, !reports.messages.empty()};
          sweep::check_sweep(kSweep, std::nullopt, sweep_run);
        }
        if (::testing::Test::HasFailure() && ++broken >= 5) return;
      }
    }
  }
}

// The host calls of each find and delete of a run, by their number.
struct Spans {
  explicit Spans(FaultyHostCalls& watched) : calls(watched) {}
  FaultyHostCalls& calls;
  std::map<std::size_t, DosFunction> service_of;
  std::size_t begin = 0;
  std::function<void(sweep::SweepDos&)> prepare() {
    return [this](sweep::SweepDos& dos) {
      dos.around_searches_and_deletes = [this](DosFunction function, bool done) {
        if (!done) {
          begin = calls.log().size() + 1;
          return;
        }
        for (std::size_t k = begin; k <= calls.log().size(); ++k) service_of[k] = function;
      };
    };
  }
};

// Every errno the layer's tables name, on every host call of every find
// and delete of a whole run (the walk, the scan, the look at each entry,
// the attribute read by name and by descriptor, the checks and the unlink),
// failed once: the promises hold, EINTR is invisible, and a failure of the
// host is answered as what it is. Inside a find it is a device failure or,
// where the layer has another road (a look instead of an open, a link
// refused, an entry gone), the run's own answer; a delete's failure that
// says nothing about the file is a device failure, or the held check that
// fails closed, never a missing file.
TEST_F(HostFaultsTest, EveryCallOfFindAndDeleteAnswersEachErrnoAsWhatItIs) {
  const int kErrnos[] = {ENOENT,  ENOTDIR, ENAMETOOLONG, EACCES,     EPERM,       EISDIR, ELOOP,  EXDEV,
                         ETXTBSY, EAGAIN,  EMFILE,       ENFILE,     ENOMEM,      ENOSPC, EDQUOT, EBADF,
                         EROFS,   EIO,     ENXIO,        ENODEV,     ENOMEDIUM,   EMEDIUMTYPE,    EEXIST,
                         EINTR,   EFBIG,   EOPNOTSUPP,   ENOSYS,     ENOLCK,      EINVAL, ENODATA};
  // What the layer may answer by another road than a failure: a refused or
  // vanished entry, an attribute that is not there, a link not followed.
  const std::set<int> kAnswers = {ENOENT, ENOTDIR, ENAMETOOLONG, EACCES,     EPERM, ELOOP, EXDEV,
                                  EAGAIN, ENODATA, EOPNOTSUPP,   ENOSYS};
  const std::set<int> kSaysNothing = {ENOMEM, EMFILE, ENFILE, EIO};
  for (bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded deletion" : "sweep");
    const char* tail = recorded ? "/D" : "";
    auto fixture = [&] { recorded ? recorded_fixture() : sweep_fixture(); };
    fixture();
    FaultyHostCalls clean;
    Spans clean_spans{clean};
    const Names clean_messages = run(tail, clean, {}, clean_spans.prepare());
    const sweep::Tree clean_tree = sweep::snapshot(root);
    ASSERT_GT(clean_spans.service_of.size(), 20u);
    int broken = 0;
    for (const auto& [k, function] : clean_spans.service_of) {
      for (int err : kErrnos) {
        const testing::HostCall& at = clean.log()[k - 1];
        SCOPED_TRACE(std::string(std::strerror(err)) + " at call " + std::to_string(k) + " (" +
                     testing::host_function_name(at.function) + " " + at.path + ", in " +
                     testing::function_name(function) + ")");
        fixture();
        FaultyHostCalls faulty;
        // An entry that a search finds gone is passed over: a /D that was
        // told so of a match still there would rightly leave it. There the
        // match really goes, just before the call. (The list itself found
        // gone is kept as it is: the run stops.)
        const fs::path named = at.path;
        const bool goes = recorded && function != DosFunction::DeleteFile && (err == ENOENT || err == ENOTDIR) &&
                          fs::is_regular_file(named) && named.string().starts_with(root.string()) &&
                          named.filename() != "filekill.lst";
        sweep::Tree before = sweep::snapshot(root);
        bool gone = false;
        if (goes) {
          int nth = 0;
          for (std::size_t i = 0; i < k; ++i) {
            if (clean.log()[i].function == at.function && clean.log()[i].path == at.path) ++nth;
          }
          faulty.before(at.function, at.path, [&gone, named] { gone = fs::remove(named); }, nth);
        } else {
          faulty.fail(std::nullopt, static_cast<int>(k), err);
        }
        Spans spans{faulty};
        const Names messages = run(tail, faulty, {}, spans.prepare());
        const sweep::Tree after = sweep::snapshot(root);
        if (gone) before.erase(fs::relative(named, root).string());
        // The index's view of the directory clock may take another road
        // than the clean run took: what the failed call was and served is
        // read from this run.
        const auto served = spans.service_of.find(k);
        const std::optional<DosFunction> in =
            goes || served == spans.service_of.end() ? std::nullopt : std::optional(served->second);
        const sweep::Reports reports = sweep::split_reports(last_output);
        sweep::check_report_lines(reports, 3);
        if (recorded) {
          // An entry whose attribute read is refused refuses access: the
          // search does not match it, and it stays.
          std::vector<sweep::Recorded> lines = kDeletion;
          std::vector<std::string> kept = {"KEEP.TXT", "sub/keep.log"};
          const bool attribute_read = at.function == HostFunction::Getxattrat || at.function == HostFunction::Fgetxattr;
          if (attribute_read && (err == EACCES || err == EPERM) && named.string().starts_with(root.string())) {
            const std::string host = fs::relative(named, root).string();
            for (sweep::Recorded& line : lines) std::erase(line.hosts, host);
            kept.push_back(host);
          }
          sweep::DeletionRun deletion{before, after, !reports.messages.empty(), 0};
          sweep::check_recorded_deletion(lines, bytes_of_tree(before, "filekill.lst"), kept, deletion);
        } else {
          const HostFunction failed = faulty.log().size() >= k ? faulty.log()[k - 1].function : HostFunction::Close;
          const bool write_failed =
              failed == HostFunction::Pwrite || failed == HostFunction::Write || failed == HostFunction::Ftruncate;
          sweep::SweepRun sweep_run{before, after, last_deleted, write_failed, !reports.messages.empty()};
          sweep::check_sweep(kSweep, std::nullopt, sweep_run);
        }
        if (err == EINTR) {
          EXPECT_EQ(messages, clean_messages);
          EXPECT_EQ(contents(after), contents(clean_tree));
        } else if (in && *in != DosFunction::DeleteFile && !kAnswers.count(err)) {
          // A search that fails is a device failure, whatever the errno.
          if (messages != clean_messages) {
            EXPECT_EQ(messages, Names{"Device I/O error"});
          }
        } else if (in == DosFunction::DeleteFile && kSaysNothing.count(err)) {
          if (messages != clean_messages && messages != Names{"Path/File access error"}) {
            EXPECT_EQ(messages, Names{"Device I/O error"});
          }
        }
        if (::testing::Test::HasFailure() && ++broken >= 5) return;
      }
    }
  }
}

}  // namespace
}  // namespace kormix::app
