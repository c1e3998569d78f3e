// How a run ends when the outside world interferes: a reader that went
// away, the break keys, a termination signal.
#include <csignal>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

using namespace std::chrono_literals;

class EndingsTest : public KormixTest {
 protected:
  // A list long enough that the run is still going when a signal arrives:
  // every line names the missing A.TXT, which the sweep creates, deletes and
  // records again each time.
  static constexpr int kLines = 5000;
  void long_list() {
    std::string list;
    for (int i = 0; i < kLines; ++i) list += "A.TXT\r\n";
    dir().write("Files.lst", list);
  }
  // filekill.lst holds only whole "A.TXT" lines, and each was really deleted.
  void expect_whole_records(int at_least, int at_most) {
    auto record = dir().read("filekill.lst");
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->size() % 7, 0u) << "a partial line";
    int lines = static_cast<int>(record->size() / 7);
    EXPECT_GE(lines, at_least);
    EXPECT_LE(lines, at_most);
    EXPECT_EQ(*record, [&] {
      std::string expected;
      for (int i = 0; i < lines; ++i) expected += "A.TXT\r\n";
      return expected;
    }());
    EXPECT_FALSE(dir().exists("A.TXT"));
    EXPECT_FALSE(dir().exists("a.txt"));
  }
};

TEST_F(EndingsTest, AReportToAClosedPipeStillEndsWithExitCodeZero) {
  RunOptions options;
  options.output = Stream::Closed;
  run({}, options);  // Files.lst missing: the report cannot be written
}

TEST_F(EndingsTest, TheBreakKeyDoesNotStopARun) {
  long_list();
  RunOptions options;
  // The NO87 echo shows that the start-up is under way; a moment later the
  // break keys are off.
  options.environment = {"NO87=started"};
  options.signal_when = "started\r\n";
  options.send_signal = SIGINT;
  options.signal_after = 30ms;
  options.timeout = 60s;

  RunResult result = run({}, options);

  EXPECT_EQ(escaped(result.output), "started\\r\\n");
  expect_whole_records(kLines, kLines);
}

TEST_F(EndingsTest, ATerminationSignalEndsTheRunWithEveryDeletedNameRecorded) {
  long_list();
  RunOptions options;
  // The handler is in place before the start-up echoes NO87.
  options.environment = {"NO87=started"};
  options.signal_when = "started\r\n";
  options.send_signal = SIGTERM;
  options.signal_after = 30ms;
  options.timeout = 60s;

  RunResult result = run_kormix(dir().path(), options);

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(escaped(result.output), "started\\r\\n");
  EXPECT_EQ(escaped(result.errors), "");
  if (result.signal != 0) {
    // Ended by the signal, after closing the lists in order.
    EXPECT_EQ(result.signal, SIGTERM);
    expect_whole_records(0, kLines);
  } else {
    // The run was over before the signal came.
    EXPECT_EQ(result.exit_code, 0);
    expect_whole_records(kLines, kLines);
  }
}

}  // namespace
}  // namespace kormix::e2e
