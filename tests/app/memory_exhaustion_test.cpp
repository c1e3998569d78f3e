// Memory running out at every allocation of a whole process, once and from
// then on: the program and the real layer, from the process's own start-up
// on, each run in a child process of its own so that every run starts from
// a fresh heap. After each run the promises are checked on disk and in what
// the run printed: the start-up road (status 2, one line on standard error,
// nothing touched), or status 0 with at most one report, byte-exact;
// every deleted file recorded; the recorded list kept unless all its lines
// were done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/process.h"
#include "app/sweep_invariants.h"
#include "platform/host_calls.h"
#include "support/failing_allocations.h"

extern char** environ;

KORMIX_FAILING_OPERATOR_NEW()

namespace kormix::app {
namespace {

namespace fs = std::filesystem;
using sweep::DeletionRun;
using sweep::Listed;
using sweep::Recorded;
using sweep::Reports;
using sweep::SweepRun;
using sweep::Tree;
using sweep::snapshot;

// What a child shares with the test: its allocations, and the host names
// the layer unlinked, in order.
struct Shared {
  testing::AllocationCounts counts;
  int unlinked_count = 0;
  char unlinked[32][64] = {};
};
Shared* g_shared = nullptr;  // set only in a child

// Notes each unlink that succeeded, in memory that needs no allocation.
class UnlinkRecorder : public platform::HostCallsWrapper {
 public:
  using HostCallsWrapper::HostCallsWrapper;
  int unlinkat(int dir_fd, const char* path, int flags) override {
    const int result = HostCallsWrapper::unlinkat(dir_fd, path, flags);
    if (result == 0 && g_shared != nullptr && g_shared->unlinked_count < 32) {
      std::strncpy(g_shared->unlinked[g_shared->unlinked_count++], path, 63);
    }
    return result;
  }
};

// Long ".\" runs make the record pass one 512-byte block in the middle of
// the sweep, so that lines wait in its buffer both before and after a flush.
std::string dotted(const std::string& name) {
  std::string out;
  for (int i = 0; i < 45; ++i) out += ".\\";
  return out + name;
}

// The host spelling of FILEnn.TXT by the rule that finds it: exact, lower
// case, or (through the directory's index) another case.
std::string spelled(int n) {
  const std::string digits = std::to_string(10 + n);
  switch (n % 3) {
    case 0: return "FILE" + digits + ".TXT";
    case 1: return "file" + digits + ".txt";
    default: return "File" + digits + ".Txt";
  }
}

// Every road of a listed name: each spelling rule (the last two through the
// directory's index), a subdirectory, files the run creates and deletes, a
// file with data and a read-only one that stay; then a run of names in every
// mix, so that the tables of the layer grow while the run goes on. Host base
// names are unique.
const std::vector<Listed> kSweep = [] {
  std::vector<Listed> listed = {
      {dotted("EMPTY1.TXT"), "EMPTY1.TXT", Listed::Empty},
      {dotted("empty2.txt"), "empty2.txt", Listed::Empty},
      {"DATA.TXT", "DATA.TXT", Listed::Data},
      {dotted("SUB\\EMPTY3.TXT"), "sub/EMPTY3.TXT", Listed::Empty},
      {"NEW.TXT", "new.txt", Listed::Missing},
      {dotted("MIXED.TXT"), "Mixed.Txt", Listed::Empty},
      {"RODATA.TXT", "RODATA.TXT", Listed::ReadOnlyData},
      {dotted("VERYLONG.NAM"), "verylongname", Listed::Empty},
      {dotted("EMPTY5.TXT"), "EMPTY5.TXT", Listed::Empty},
  };
  for (int n = 0; n < 8; ++n) {
    const std::string name = "FILE" + std::to_string(10 + n) + ".TXT";
    const Listed::State state = n % 4 == 3 ? Listed::Data : n % 5 == 4 ? Listed::Missing : Listed::Empty;
    listed.push_back({name, state == Listed::Missing ? "file" + std::to_string(10 + n) + ".txt" : spelled(n), state});
  }
  return listed;
}();

const std::vector<Recorded> kDeletion = [] {
  std::vector<Recorded> lines = {
      {dotted("GONE1.TXT"), {"GONE1.TXT"}},
      {"sub\\gone2.txt", {"sub/gone2.txt"}},
      {"SUB\\*.LOG", {"sub/a.log", "sub/b.log"}},
      {"MIXED.TXT", {"Mixed.Txt"}},
      {"VERYLONG.NAM", {"verylongname"}},
      {"GONE3.TXT", {"gone3.txt"}},
      {"*.TMP", {"A.TMP", "b.tmp", "C.Tmp"}},
  };
  for (int n = 0; n < 6; ++n) lines.push_back({"FILE" + std::to_string(10 + n) + ".TXT", {spelled(n)}});
  return lines;
}();
const std::vector<std::string> kKept = {"sub/keep.txt", "KEEP.LOG", "sub"};

// KORMIX_SWEEP_FAILURES=n shows up to n broken runs (default 5).
int failure_cap() {
  const char* cap = getenv("KORMIX_SWEEP_FAILURES");
  return cap ? atoi(cap) : 5;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What one child run left.
struct ChildRun {
  int status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
  Shared shared;
};

// Parameter: whether every allocation after the failing one fails too.
class MemoryExhaustionTest : public sweep::ScratchTreeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScratchTreeTest::SetUp();
    shared_ = shared_page_.get();
    ASSERT_NE(shared_, nullptr);
    // The run's output files lie beside the tree, not in it.
    streams_ = root.string() + ".out";
    fs::create_directories(streams_);
    tree_ = root / "tree";
  }
  // Not in TearDown, which start_over calls between runs.
  ~MemoryExhaustionTest() override {
    std::error_code ignored;
    if (!streams_.empty()) fs::remove_all(streams_, ignored);
  }

  void sweep_fixture() {
    start_over();
    std::string list;
    for (const auto& l : kSweep) {
      list += l.line + "\r\n";
      switch (l.state) {
        case Listed::Empty: write("tree/" + l.host, ""); break;
        case Listed::Data: write("tree/" + l.host, "data"); break;
        case Listed::Missing: break;
        case Listed::ReadOnlyEmpty: write("tree/" + l.host, "", true); break;
        case Listed::ReadOnlyData: write("tree/" + l.host, "kept", true); break;
      }
    }
    write("tree/Files.lst", list);
    write("tree/UNLISTED.TXT", "");
  }

  std::string deletion_list() const {
    std::string list;
    for (const auto& r : kDeletion) list += r.line + "\r\n";
    return list;
  }
  void deletion_fixture() {
    start_over();
    for (const auto& r : kDeletion)
      for (const auto& h : r.hosts) write("tree/" + h, "x");
    write("tree/filekill.lst", deletion_list());
    write("tree/sub/keep.txt", "");
    write("tree/KEEP.LOG", "");
  }

  // Runs kormix as a child process in the tree, failing allocation fail_at
  // (0: none) of its run, and from then on when asked.
  ChildRun run_child(bool recorded, long fail_at, bool from_then_on) {
    const std::string out = (streams_ / "out").string();
    const std::string err = (streams_ / "err").string();
    const std::string dir = tree_.string();
    *shared_ = Shared{};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int in_fd = open("/dev/null", O_RDONLY);
      int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in_fd < 0 || out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0) _exit(101);
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      close(in_fd);
      close(out_fd);
      close(err_fd);
      // A fixed environment: the caller's KORMIX_DRIVES or NO87 must not reach the run.
      static char path_entry[] = "PATH=/usr/bin:/bin";
      static char* environment[] = {path_entry, nullptr};
      environ = environment;
      static char program[] = "kormix";
      static char switch_d[] = "/D";
      char* argv[] = {program, recorded ? switch_d : nullptr, nullptr};
      static UnlinkRecorder host(platform::posix_host_calls());
      g_shared = shared_;
      testing::arm_allocation_failures(shared_->counts, fail_at, from_then_on);
      try {
        run_process(recorded ? 2 : 1, argv, &host);
      } catch (...) {
        // What escapes main ends the real process so, and must not unwind
        // into the test's own frames here.
        std::abort();
      }
    }
    ChildRun run;
    EXPECT_GT(pid, 0);
    if (pid <= 0) return run;
    EXPECT_EQ(waitpid(pid, &run.status, 0), pid);
    run.out = read_all(out);
    run.err = read_all(err);
    run.shared = *shared_;
    return run;
  }

  // The start-up road, or status 0 with at most one report of error 7 and
  // nothing else printed. Whether the run reported.
  bool check_end(const ChildRun& run, const Tree& before) {
    EXPECT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0)
                                       << "\n" << run.err;
    if (!WIFEXITED(run.status)) return true;
    const int code = WEXITSTATUS(run.status);
    if (code == 2) {
      EXPECT_EQ(run.err, "kormix: out of memory\n");
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(snapshot(tree_) == before) << "the start-up road touched the tree";
      return true;
    }
    EXPECT_EQ(code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    Reports r = sweep::split_reports(run.out);
    EXPECT_EQ(r.rest, "") << "output beyond report lines";
    EXPECT_LE(r.messages.size(), 1u) << run.out;
    for (const auto& m : r.messages) EXPECT_EQ(m, "Out of memory");
    return !r.messages.empty();
  }

  // Runs every allocation of a clean run failed, once or from then on.
  template <class Fixture, class Check>
  int fail_every_allocation(bool recorded, Fixture fixture, Check check) {
    const bool from_then_on = GetParam();
    fixture();
    const ChildRun clean = run_child(recorded, 0, false);
    EXPECT_EQ(clean.out, "");
    EXPECT_EQ(clean.err, "");
    const long allocations = clean.shared.counts.allocations;
    EXPECT_GT(allocations, 10);
    int runs = 0;
    int reached = 0;
    int broken = 0;
    for (long n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(std::string(from_then_on ? "from then on" : "once") + " at allocation " + std::to_string(n) +
                   " of " + std::to_string(allocations));
      fixture();
      const Tree before = snapshot(tree_);
      const ChildRun run = run_child(recorded, n, from_then_on);
      // A run that needs fewer allocations than the first (the directory's
      // clock decides some of the layer's work) ends without the failure,
      // and is held to the promises of a complete run.
      if (run.shared.counts.failures > 0) ++reached;
      const bool reported = check_end(run, before);
      check(run, before, reported);
      ++runs;
      if (::testing::Test::HasFailure() && ++broken >= failure_cap()) return runs;
    }
    EXPECT_GT(reached, runs / 2) << "most runs no longer reach the allocations of the first";
    return runs;
  }

  fs::path tree_;

 private:
  testing::SharedWithChildren<Shared> shared_page_;
  Shared* shared_ = nullptr;
  fs::path streams_;
};

TEST_P(MemoryExhaustionTest, ASweepOutOfMemoryAtEveryAllocationRecordsEveryDeletion) {
  int runs = fail_every_allocation(false, [this] { sweep_fixture(); },
                                   [&](const ChildRun& run, const Tree& before, bool reported) {
                                     SweepRun sweep_run{before, snapshot(tree_), {}, false, reported};
                                     for (int i = 0; i < run.shared.unlinked_count; ++i) {
                                       const std::string host = run.shared.unlinked[i];
                                       for (const auto& l : kSweep) {
                                         if (fs::path(l.host).filename() == host) {
                                           sweep_run.deleted.push_back(sweep::canonical_of(l.line));
                                         }
                                       }
                                       if (sweep_run.deleted.size() != static_cast<std::size_t>(i + 1)) {
                                         ADD_FAILURE() << "unlinked " << host << ", which is not listed";
                                         return;
                                       }
                                     }
                                     sweep::check_sweep(kSweep, std::nullopt, sweep_run);
                                   });
  EXPECT_GT(runs, 20);
}

TEST_P(MemoryExhaustionTest, ARecordedDeletionOutOfMemoryAtEveryAllocationKeepsItsListUnlessAllIsDone) {
  const std::string list = deletion_list();
  int runs = fail_every_allocation(true, [this] { deletion_fixture(); },
                                   [&](const ChildRun&, const Tree& before, bool reported) {
                                     DeletionRun run{before, snapshot(tree_), reported, 0};
                                     sweep::check_recorded_deletion(kDeletion, list, kKept, run);
                                   });
  EXPECT_GT(runs, 20);
}

INSTANTIATE_TEST_SUITE_P(OnceAndFromThenOn, MemoryExhaustionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FromThenOn" : "Once");
                         });

}  // namespace
}  // namespace kormix::app
