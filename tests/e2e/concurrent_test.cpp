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
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fresh_dir();
    dir().write("Files.lst", list);
    dir().write("KEEP.TXT", "keep");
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
    // filekill.lst) was refused at once.
    int refused = 0;
    for (const RunResult* r : {&a, &b}) {
      if (r->output.empty()) continue;
      expect_report(*r, "Permission denied");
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

}  // namespace
}  // namespace kormix::e2e
