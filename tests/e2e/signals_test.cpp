// Signals during a long sweep, at a fixed moment right after the start-up
// and at random moments: the break keys change nothing, a termination
// signal ends the run at a line boundary with the record complete and the
// process ends by that signal, and a reader that went away ends nothing.
#include <csignal>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

using namespace std::chrono_literals;

// 20,000 lines over 2,000 names, ten rounds: in the first round the empty
// files are deleted; in later rounds each of those names is missing, so the
// open creates it again, and it is deleted and recorded again. Every fifth
// name holds data and is never deleted.
constexpr int kNames = 2000;
constexpr int kRounds = 10;

std::string name_of(int i) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "F%04d.TXT", i);
  return buffer;
}
bool holds_data(int i) { return i % 5 == 0; }

class SignalsTest : public KormixTest {
 protected:
  void long_sweep() {
    std::string list;
    for (int r = 0; r < kRounds; ++r)
      for (int i = 0; i < kNames; ++i) list += name_of(i) + "\r\n";
    dir().write("Files.lst", list);
    for (int i = 0; i < kNames; ++i) dir().write(name_of(i), holds_data(i) ? "data" : "");
  }

  // The record a whole sweep writes: every line except the names with data.
  static std::vector<std::string> full_record() {
    std::vector<std::string> lines;
    for (int r = 0; r < kRounds; ++r)
      for (int i = 0; i < kNames; ++i)
        if (!holds_data(i)) lines.push_back(name_of(i));
    return lines;
  }

  // The record is whole lines, a prefix of the full record; a file is gone
  // exactly when its name is recorded; nothing else changed. Returns the
  // number of recorded lines.
  std::size_t expect_consistent(bool whole_run) {
    const std::vector<std::string> full = full_record();
    std::optional<std::string> record = dir().read("filekill.lst");
    std::string expected;
    std::size_t lines = 0;
    if (record) {
      while (lines < full.size() && expected.size() + full[lines].size() + 2 <= record->size()) {
        expected += full[lines] + "\r\n";
        ++lines;
      }
      // Compared as a whole without printing 176,000 bytes.
      EXPECT_TRUE(*record == expected) << "the record is not whole lines of the deletions, in order: "
                                       << record->size() << " bytes, " << lines << " whole lines";
    }
    if (whole_run) {
      EXPECT_EQ(lines, full.size());
    }
    std::set<std::string> recorded(full.begin(), full.begin() + static_cast<long>(lines));
    int wrong = 0;
    for (int i = 0; i < kNames; ++i) {
      std::optional<std::string> bytes = dir().read(name_of(i));
      if (holds_data(i)) {
        wrong += bytes != std::optional<std::string>("data");
      } else {
        bool gone = !bytes && !dir().exists(name_of(i));
        wrong += gone != (recorded.count(name_of(i)) > 0);
        if (bytes) wrong += !bytes->empty();
      }
    }
    EXPECT_EQ(wrong, 0) << "files whose state does not match the record";
    // Nothing else appeared (a lower-case copy of a name, a stray file).
    EXPECT_LE(dir().listing().size(), static_cast<std::size_t>(kNames + 2));
    return lines;
  }

  RunOptions signal_at(const struct Moment& m, int signal_number);

  std::mt19937 random_{std::random_device{}()};
};

// When the runner sends its signal: a fixed moment, a little after the
// start-up has echoed NO87 (so the program has reached its handlers), or a
// moment drawn from a range, counted from the start of the process.
struct Moment {
  const char* what;
  bool after_echo;
  int from_ms;
  int to_ms;
  int trials;
};

constexpr const char* kEcho = "NO87=started";
constexpr const char* kEchoed = "started\\r\\n";

// A fresh long sweep, and the options that send signal_number at moment m.
RunOptions SignalsTest::signal_at(const Moment& m, int signal_number) {
  fresh_dir();
  long_sweep();
  RunOptions options;
  if (m.after_echo) {
    options.environment = {kEcho};
    options.signal_when = "started\r\n";
  }
  options.send_signal = signal_number;
  options.signal_after = std::chrono::milliseconds(std::uniform_int_distribution<int>(m.from_ms, m.to_ms)(random_));
  options.timeout = 120s;
  return options;
}

std::string describe(const Moment& m, int signal_number, std::chrono::milliseconds after) {
  return std::string(m.what) + ": signal " + std::to_string(signal_number) + " after " +
         std::to_string(after.count()) + " ms";
}

TEST_F(SignalsTest, TheBreakKeysChangeNothingWheneverTheyCome) {
  const Moment moments[] = {
      {"right after the start-up", true, 30, 30, 1},
      // From the moment the program can have ignored them: a signal before
      // the program has started is the shell's business.
      {"at a random moment", false, 30, 900, 3},
  };
  for (const Moment& m : moments) {
    for (int signal_number : {SIGINT, SIGQUIT}) {
      for (int trial = 0; trial < m.trials; ++trial) {
        RunOptions options = signal_at(m, signal_number);
        SCOPED_TRACE(describe(m, signal_number, options.signal_after));
        RunResult result = run({}, options);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(escaped(result.output), m.after_echo ? kEchoed : "");
        expect_consistent(true);
      }
    }
  }
}

TEST_F(SignalsTest, ATerminationSignalEndsTheRunWithTheRecordCompleteWheneverItComes) {
  const Moment moments[] = {
      // The handler is in place before the start-up echoes NO87.
      {"right after the start-up", true, 30, 30, 1},
      {"at a random moment", false, 0, 1000, 5},
  };
  int ended_by_signal = 0;
  for (const Moment& m : moments) {
    for (int signal_number : {SIGTERM, SIGHUP}) {
      for (int trial = 0; trial < m.trials; ++trial) {
        RunOptions options = signal_at(m, signal_number);
        SCOPED_TRACE(describe(m, signal_number, options.signal_after));
        RunResult result = run_kormix(dir().path(), options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(escaped(result.output), m.after_echo ? kEchoed : "");
        EXPECT_EQ(escaped(result.errors), "");
        if (result.signal != 0) {
          // Ended by the signal, after closing the lists in order.
          EXPECT_EQ(result.signal, signal_number);
          expect_consistent(false);
          ++ended_by_signal;
        } else {
          EXPECT_EQ(result.exit_code, 0);  // over before the signal came
          expect_consistent(true);
        }
      }
    }
  }
  EXPECT_GT(ended_by_signal, 0) << "no trial reached the program while it ran";
}

// SIGPIPE is ignored for the run: a report to a reader that is gone is lost,
// and the run still ends as every run does.
TEST_F(SignalsTest, AReportToAClosedPipeStillEndsWithExitCodeZero) {
  RunOptions options;
  options.output = Stream::Closed;
  run({}, options);  // Files.lst missing: the report cannot be written
}

// The recorded deletion ended by a signal that comes with its first delete:
// the files of a prefix of the list are gone, the rest stay, and the list
// itself stays as it was.
TEST_F(SignalsTest, ATerminationSignalEndsARecordedDeletionWithItsListKept) {
  constexpr int kFiles = 3000;
  std::string list;
  for (int i = 0; i < kFiles; ++i) list += name_of(i) + "\r\n";
  for (int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    fresh_dir();
    dir().write("filekill.lst", list);
    for (int i = 0; i < kFiles; ++i) dir().write(name_of(i), "x");
    RunOptions options;
    options.arguments = {"/D"};
    options.send_signal = signal_number;
    options.signal_at_first_delete = true;
    options.timeout = 60s;
    RunResult result = run_kormix(dir().path(), options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(escaped(result.output), "");
    EXPECT_EQ(result.signal, signal_number);
    int gone = 0;
    bool prefix = true;
    for (int i = 0; i < kFiles; ++i) {
      bool there = dir().exists(name_of(i));
      if (!there && gone != i) prefix = false;
      gone += !there;
    }
    EXPECT_TRUE(prefix) << "the deleted files are not the first lines of the list";
    EXPECT_GT(gone, 0);
    EXPECT_LT(gone, kFiles);
    EXPECT_EQ(dir().read("filekill.lst"), list) << "the list changed though the run did not finish";
  }
}

}  // namespace
}  // namespace kormix::e2e
