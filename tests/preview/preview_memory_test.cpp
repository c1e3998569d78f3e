// The preview out of memory at every allocation of its work, once and from
// then on, each run in a child process that does what the preview's main
// does: the end on exhaustion set up, the run previewed, the report built
// and written. Each run either prints the very report of a run with memory
// to spare, or ends with one line on standard error and status 3; none
// changes the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "e2e/kormix_process.h"
#include "preview/out_of_memory.h"
#include "preview/preview.h"
#include "preview/report.h"
#include "support/failing_allocations.h"

KORMIX_FAILING_OPERATOR_NEW()

namespace kormix::preview {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct ChildRun {
  int status = 0;
  std::string out;
  std::string err;
  testing::AllocationCounts counts;
};

class PreviewMemoryTest : public ::testing::Test {
 protected:
  PreviewMemoryTest() { EXPECT_NE(counts_, nullptr); }

  void fixture(bool recorded) {
    tree_.write("Files.lst", "a.txt\r\nB.TXT\r\nfull.txt\r\nmixed.txt\r\nmissing.txt\r\nsub\\c.txt\r\n");
    tree_.write("a.txt", "");
    tree_.write("b.txt", "");
    tree_.write("full.txt", "data");
    tree_.write("MiXeD.txt", "");
    tree_.write("sub/c.txt", "");
    if (recorded) tree_.write("filekill.lst", "A.TXT\r\n*.LOG\r\nMIXED.TXT\r\n");
    tree_.write("x.log", "");
    tree_.write("Y.LOG", "1");
  }

  // Previews kormix with tail in the tree as the preview's main does,
  // failing allocation fail_at of the child (0: none).
  ChildRun run_child(const std::string& tail, long fail_at, bool from_then_on) {
    const std::string out = (streams_ / "out").string();
    const std::string err = (streams_ / "err").string();
    *counts_ = testing::AllocationCounts{};
    PreviewConfig config;
    config.start_directory = tree_.path().string();
    if (!tail.empty()) config.arguments = {tail};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out_fd < 0 || err_fd < 0) _exit(101);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      testing::arm_allocation_failures(*counts_, fail_at, from_then_on);
      end_when_out_of_memory();
      try {
        std::string error;
        std::optional<Report> report = run_preview(config, error);
        if (!report) _exit(2);
        const std::string text = format_text(*report);
        report_started();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      } catch (...) {
        // What escapes main ends the real process so, and must not unwind
        // into the test's own frames here.
        std::abort();
      }
      _exit(0);
    }
    ChildRun run;
    EXPECT_GT(pid, 0);
    if (pid <= 0) return run;
    EXPECT_EQ(waitpid(pid, &run.status, 0), pid);
    run.out = read_all(out);
    run.err = read_all(err);
    run.counts = *counts_;
    return run;
  }

  int fail_every_allocation(const std::string& tail) {
    fixture(!tail.empty());
    const std::vector<std::string> before = tree_.listing();
    const ChildRun clean = run_child(tail, 0, false);
    EXPECT_EQ(clean.status, 0);
    EXPECT_NE(clean.out, "");
    EXPECT_EQ(clean.err, "");
    EXPECT_GT(clean.counts.allocations, 10);
    int runs = 0;
    for (long n = 1; n <= clean.counts.allocations; ++n) {
      for (bool from_then_on : {false, true}) {
        SCOPED_TRACE(std::string(from_then_on ? "from then on" : "once") + " at allocation " + std::to_string(n));
        const ChildRun run = run_child(tail, n, from_then_on);
        EXPECT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
        EXPECT_LE(run.counts.failures, 1) << "the preview went on after memory ran out";
        if (run.counts.failures == 0) {
          // The directory's clock decides some of the layer's work: this
          // run needed fewer allocations than the first.
          EXPECT_EQ(WEXITSTATUS(run.status), 0);
          EXPECT_EQ(run.err, "");
        } else {
          EXPECT_EQ(WEXITSTATUS(run.status), kOutOfMemoryStatus);
          EXPECT_EQ(run.out, "");
          EXPECT_EQ(run.err, "kormix-preview: out of memory; nothing was previewed\n");
        }
        EXPECT_EQ(tree_.listing(), before) << "the preview changed the tree";
        ++runs;
        if (HasFailure()) return runs;
      }
    }
    return runs;
  }

  e2e::TempDir tree_;
  e2e::TempDir streams_dir_;
  const fs::path& streams_ = streams_dir_.path();
  testing::SharedWithChildren<testing::AllocationCounts> shared_counts_;
  testing::AllocationCounts* counts_ = shared_counts_.get();
};

TEST_F(PreviewMemoryTest, ASweepPreviewOutOfMemoryEndsWithOneLineAndStatus3) {
  EXPECT_GT(fail_every_allocation(""), 20);
}

TEST_F(PreviewMemoryTest, ARecordedDeletionPreviewOutOfMemoryEndsWithOneLineAndStatus3) {
  EXPECT_GT(fail_every_allocation("/D"), 20);
}

// The report written in part: what was printed is called incomplete.
TEST_F(PreviewMemoryTest, MemoryRunningOutWhileTheReportIsWrittenSaysItIsIncomplete) {
  fixture(false);
  *counts_ = testing::AllocationCounts{};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int err_fd = open((streams_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err_fd < 0) _exit(101);
    dup2(err_fd, 2);
    end_when_out_of_memory();
    report_started();
    testing::arm_allocation_failures(*counts_, 1, false);
    ::operator delete(::operator new(100));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOutOfMemoryStatus);
  EXPECT_EQ(read_all(streams_ / "err"), "kormix-preview: out of memory; the report printed is incomplete\n");
}

}  // namespace
}  // namespace kormix::preview
