// Two sweeps started at once in one directory: file sharing lets only one
// write filekill.lst; the other is refused with 70 before it deletes
// anything, so the record is never interleaved or cut short.
#include <future>
#include <string>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kLines = 20000;

class ConcurrentTest : public KormixTest {};

TEST_F(ConcurrentTest, TwoSweepsAtOnceNeverMixTheirRecords) {
  std::string list, record;
  for (int i = 0; i < kLines; ++i) {
    std::string name = "N" + std::to_string(i % 500) + ".TXT";
    list += name + "\r\n";
    record += name + "\r\n";
  }
  for (int trial = 0; trial < 4; ++trial) {
    // With an old record both open it; without one both may find it missing
    // and race to create it.
    const bool old_record = trial % 2 == 0;
    SCOPED_TRACE("trial " + std::to_string(trial) + (old_record ? ", old record" : ", no record"));
    fresh_dir();
    dir().write("Files.lst", list);
    dir().write("KEEP.TXT", "keep");
    if (old_record) dir().write("filekill.lst", "OLD.TXT\r\n");
    RunOptions options;
    options.timeout = 120s;
    auto first = std::async(std::launch::async, [&] { return run_kormix(dir().path(), options); });
    auto second = std::async(std::launch::async, [&] { return run_kormix(dir().path(), options); });
    RunResult a = first.get();
    RunResult b = second.get();
    for (const RunResult* r : {&a, &b}) {
      EXPECT_FALSE(r->timed_out);
      EXPECT_EQ(r->exit_code, 0);
      EXPECT_EQ(escaped(r->errors), "");
    }
    // One of them ran to its end; the other (the later to reach
    // filekill.lst) was refused at once by file sharing: at its open, or,
    // when both found the list missing, at its create.
    int refused = 0;
    for (const RunResult* r : {&a, &b}) {
      if (r->output.empty()) continue;
      auto report = parse_report(r->output);
      ASSERT_TRUE(report.has_value()) << escaped(r->output);
      EXPECT_EQ(report->message, "Permission denied");
      ++refused;
    }
    EXPECT_EQ(refused, 1) << "first: " << escaped(a.output) << " second: " << escaped(b.output);
    auto kept = dir().read("filekill.lst");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), record.size());
    EXPECT_TRUE(*kept == record) << "the record is not exactly one sweep's";
    EXPECT_EQ(dir().read("KEEP.TXT"), "keep");
    EXPECT_EQ(dir().listing().size(), 3u);  // Files.lst, filekill.lst, KEEP.TXT
  }
}

// A recorded deletion started with a sweep: the one that reaches
// filekill.lst first keeps it; the other is refused (reading it while it is
// written, writing it while it is read, or deleting it while it is open), and
// the list is never deleted under a sweep that is writing it.
TEST_F(ConcurrentTest, ASweepAndARecordedDeletionAtOnceNeverShareTheRecord) {
  std::string list, record, old_list;
  for (int i = 0; i < kLines; ++i) {
    std::string name = "N" + std::to_string(i % 500) + ".TXT";
    list += name + "\r\n";
    record += name + "\r\n";
  }
  constexpr int kOld = 2000;  // the deletion takes a while too
  for (int i = 0; i < kOld; ++i) old_list += "O" + std::to_string(i) + ".TXT\r\n";
  int overlapped = 0;
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fresh_dir();
    dir().write("Files.lst", list);
    dir().write("filekill.lst", old_list);
    for (int i = 0; i < kOld; ++i) dir().write("O" + std::to_string(i) + ".TXT", "old");
    RunOptions options;
    options.timeout = 120s;
    RunOptions deletion = options;
    deletion.arguments = {"/D"};
    auto sweep_run = std::async(std::launch::async, [&] { return run_kormix(dir().path(), options); });
    auto deletion_run = std::async(std::launch::async, [&] { return run_kormix(dir().path(), deletion); });
    RunResult sweep = sweep_run.get();
    RunResult recorded = deletion_run.get();
    for (const RunResult* r : {&sweep, &recorded}) {
      EXPECT_FALSE(r->timed_out);
      EXPECT_EQ(r->exit_code, 0);
      EXPECT_EQ(escaped(r->errors), "");
    }
    auto kept = dir().read("filekill.lst");
    int old_left = 0;
    for (int i = 0; i < kOld; ++i) old_left += dir().exists("O" + std::to_string(i) + ".TXT");
    if (!sweep.output.empty()) {
      // The deletion had the list first: the sweep was refused at once and
      // deleted nothing; the deletion ran to its end.
      expect_report(sweep, "Permission denied");
      EXPECT_EQ(escaped(recorded.output), "");
      EXPECT_FALSE(kept.has_value());
      EXPECT_EQ(old_left, 0);
      EXPECT_EQ(dir().listing().size(), 1u);  // Files.lst
      ++overlapped;
      continue;
    }
    // The sweep ran to its end: its record is whole.
    ASSERT_TRUE(kept.has_value()) << "the list was deleted under the sweep";
    EXPECT_TRUE(*kept == record) << "the record is not exactly the sweep's: " << kept->size() << " bytes";
    if (!recorded.output.empty()) {
      // The deletion was refused: at its open (nothing deleted), or at the
      // list's own deletion once the sweep had opened it (every old file gone).
      expect_report(recorded, "Permission denied");
      EXPECT_TRUE(old_left == 0 || old_left == kOld) << old_left << " old files left";
      ++overlapped;
    } else {
      // The deletion was over before the sweep reached the list.
      EXPECT_EQ(old_left, 0);
    }
  }
  EXPECT_GT(overlapped, 0) << "the two runs never met";
}

}  // namespace
}  // namespace kormix::e2e
