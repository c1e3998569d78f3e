// What every end-to-end test needs: a fresh directory, the run, and the
// checks that hold for every end of the program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/kormix_process.h"

namespace kormix::e2e {

struct FileSpec {
  std::string name;
  std::string bytes;
};

class KormixTest : public ::testing::Test {
 protected:
  // The directory the next run works in.
  TempDir& dir() const { return *dir_; }
  // Starts over in a new, empty directory (for each case of a table).
  void fresh_dir() { dir_ = std::make_unique<TempDir>(); }

  void put(const std::vector<FileSpec>& files) {
    for (const auto& f : files) {
      if (!f.name.empty() && f.name.back() == '/') {
        dir().make_dir(f.name);
      } else {
        dir().write(f.name, f.bytes);
      }
    }
  }

  RunResult run(std::vector<std::string> arguments = {}, RunOptions options = {}) {
    options.arguments = std::move(arguments);
    RunResult result = run_kormix(dir().path(), options);
    // Every end of the program exits with 0 and writes nothing to stderr.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal;
    EXPECT_EQ(escaped(result.errors), "");
    EXPECT_TRUE(result.terminal_restored);
    return result;
  }

  // The file's bytes, or "<absent>" so that a comparison shows the difference.
  std::string bytes_of(const std::string& name) const {
    auto bytes = dir().read(name);
    return bytes ? escaped(*bytes) : "<absent>";
  }

 private:
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
};

// Checks that output is exactly one report line with this message; returns it.
inline Report expect_report(const RunResult& result, const std::string& message) {
  auto report = parse_report(result.output);
  EXPECT_TRUE(report.has_value()) << "output: " << escaped(result.output);
  if (!report) return {};
  EXPECT_EQ(report->message, message);
  return *report;
}

}  // namespace kormix::e2e
