// Shared set-up of the file services tests: a fresh temporary directory as
// drive C:, the real layer over it, the fault double in front, and a run-time
// scope over the double.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "support/fault_dos.h"
#include "platform/posix_dos.h"
#include "runtime/files/channels.h"
#include "runtime/program/critical_errors.h"
#include "runtime/program/run_scope.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"
#include "runtime/support/strings.h"

namespace kormix::runtime::files_testing {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(RunTimeOptions{}); }
  void TearDown() override { stop(); }

  void start(RunTimeOptions options) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kormix-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    platform::PosixDosConfig config;
    config.start_directory = root_.string();
    if (!start_subdirectory_.empty()) {
      std::filesystem::create_directories(root_ / start_subdirectory_);
      config.start_directory = (root_ / start_subdirectory_).string();
      config.environment.push_back("KORMIX_DRIVES=C=" + root_.string());
    }
    std::string error;
    real_ = platform::make_posix_dos(config, error);
    ASSERT_TRUE(real_) << error;
    fault_ = std::make_unique<testing::FaultDos>(*real_);
    scope_ = std::make_unique<RunTimeScope>(*fault_, options);
    fault_->set_critical_error_handler(&critical_error_handler);
    fault_->reset_counters();
  }

  void stop() {
    scope_.reset();
    fault_.reset();
    real_.reset();
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
      std::filesystem::remove_all(root_, ignored);
    }
  }

  // Restarts with other options (a smaller string space).
  void restart(RunTimeOptions options) {
    stop();
    start(options);
  }

  std::filesystem::path path(const std::string& host_name) const { return root_ / host_name; }

  void write_file(const std::string& host_name, const std::string& bytes) {
    std::ofstream out(path(host_name), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  std::string read_file(const std::string& host_name) const {
    std::ifstream in(path(host_name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool exists(const std::string& host_name) const { return std::filesystem::exists(path(host_name)); }

  void make_read_only(const std::string& host_name) {
    std::filesystem::permissions(path(host_name), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
  }

  // A string that lives as long as the test, over a copy of text.
  StringDescriptor& name(const std::string& text) {
    texts_.push_back(text);
    constants_.emplace_back(texts_.back());
    return constants_.back();
  }

  testing::FaultDos& fault() { return *fault_; }

  std::filesystem::path root_;
  // Where the run starts, below the root of drive C: (empty: the root).
  std::string start_subdirectory_;
  std::unique_ptr<platform::DosServices> real_;
  std::unique_ptr<testing::FaultDos> fault_;
  std::unique_ptr<RunTimeScope> scope_;
  std::deque<std::string> texts_;
  std::deque<StringConstant> constants_;
};

// The code of the run-time error the action raises; 0 when it raises none.
inline uint16_t raised(const std::function<void()>& action) {
  try {
    action();
  } catch (const RunTimeErrorRaised& raised) {
    return raised.code;
  }
  return 0;
}

inline bool is_open(int16_t channel) { return channel_table().find(static_cast<uint16_t>(channel)) != nullptr; }

inline void close_one(int16_t channel) { close_channels(std::span<const int16_t>(&channel, 1)); }

}  // namespace kormix::runtime::files_testing
