// A host failure that the real run meets, the preview meets too, and it
// predicts the report the real run prints for it: the overlay passes every
// failure of the host on as the answer of the call that met it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cleanup.h"
#include "platform/posix_dos.h"
#include "preview/preview.h"
#include "runtime/program/program.h"
#include "support/fault_dos.h"
#include "support/faulty_host_calls.h"

namespace kormix::preview {
namespace {

namespace fs = std::filesystem;
using testing::FaultyHostCalls;
using testing::HostFunction;

class PreviewFaultsTest : public ::testing::Test {
 protected:
  fs::path root;

  void SetUp() override { fresh(); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void fresh() {
    if (!root.empty()) TearDown();
    std::string pattern = (fs::temp_directory_path() / "kormix-preview-faults.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    put("Files.lst", "a.txt\r\nB.TXT\r\nfull.txt\r\nmixed.txt\r\nmissing.txt\r\n");
    put("a.txt", "");
    put("b.txt", "");
    put("full.txt", "data");
    put("MiXeD.txt", "");
  }
  void put(const std::string& name, const std::string& bytes) { std::ofstream(root / name, std::ios::binary) << bytes; }

  // The real layer's run over calls, output captured as a redirected run prints it.
  std::string real_run(platform::HostCalls& calls, const std::vector<std::string>& arguments) {
    platform::PosixDosConfig config;
    config.start_directory = root.string();
    config.arguments = arguments;
    config.host_calls = &calls;
    std::string error;
    auto layer = platform::make_posix_dos(config, error);
    if (!layer) return "<no layer: " + error + ">";
    testing::FaultDos dos(*layer);
    dos.set_environment({});
    dos.set_device_information_answer(platform::kStandardInput, 0x0002);
    dos.set_device_information_answer(platform::kStandardOutput, 0x0002);
    runtime::RunTimeOptions options;
    options.pause_rounds = 0;
    try {
      runtime::start_program(dos, app::module_header(), options);
    } catch (const testing::ProcessTerminated&) {
    }
    return dos.console_output();
  }
};

// Only failures of calls both runs make whatever the clock: whether the
// layer trusts a directory index built in the tick of a change (and then
// reads attributes by name rather than through a kept descriptor) depends
// on timing, and the overlay's change times never fall in the current tick.
TEST_F(PreviewFaultsTest, PredictsTheReportOfEachHostFailure) {
  struct Row {
    HostFunction function;
    const char* suffix;
    int err;
    std::vector<std::string> arguments;
  } rows[] = {
      {HostFunction::Pread, "Files.lst", EIO, {}},
      {HostFunction::Openat, "full.txt", EIO, {}},
      {HostFunction::Openat, "Files.lst", EACCES, {}},
      {HostFunction::Fstatat, "b.txt", EIO, {}},
      {HostFunction::ReadDirectory, "", EIO, {}},
      {HostFunction::Fgetxattr, "", EIO, {}},
      {HostFunction::Pread, "filekill.lst", EIO, {"/D"}},
      {HostFunction::ReadDirectory, "", EIO, {"/D"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(testing::host_function_name(row.function)) + " " + row.suffix + " " +
                 std::strerror(row.err) + (row.arguments.empty() ? "" : " /D"));
    fresh();
    if (!row.arguments.empty()) put("filekill.lst", "a.txt\r\n*.txt\r\n");
    // The fixture's own changes lie a clock tick behind both runs, so that
    // an index either run builds is one both trust.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FaultyHostCalls for_preview;
    for_preview.fail_on(row.function, row.suffix, row.err, 1, true);
    PreviewConfig config;
    config.start_directory = root.string();
    config.arguments = row.arguments;
    config.real = &for_preview;
    std::string error;
    auto report = run_preview(config, error);
    ASSERT_TRUE(report.has_value()) << error;

    FaultyHostCalls for_real;
    for_real.fail_on(row.function, row.suffix, row.err, 1, true);
    const std::string output = real_run(for_real, row.arguments);
    EXPECT_EQ(report->output, output);
    EXPECT_NE(output, "") << "the failure reached neither run";
    EXPECT_EQ(for_real.failed() > 0, for_preview.failed() > 0) << "only one of the runs met the failure";
  }
}

// A file system whose lock calls answer "not supported" takes no locks: the
// preview says so once, where the run first meets it. Other lock failures
// are failures, not that exception, and get no such warning. Either way the
// preview predicts what the real run prints.
TEST_F(PreviewFaultsTest, AFileSystemWithoutLocksIsToldOnce) {
  struct Row {
    int err;
    bool told;
  } rows[] = {{EOPNOTSUPP, true}, {ENOSYS, true}, {ENOLCK, false}, {EINVAL, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::strerror(row.err));
    fresh();
    FaultyHostCalls for_preview;
    for_preview.fail_on(HostFunction::Lock, "", row.err, 1, true);
    PreviewConfig config;
    config.start_directory = root.string();
    config.real = &for_preview;
    std::string error;
    auto report = run_preview(config, error);
    ASSERT_TRUE(report.has_value()) << error;
    std::vector<std::string> told;
    auto gather = [&](const Block& b) {
      for (const auto& w : b.warnings) {
        if (w.find("takes no locks") != std::string::npos) told.push_back(w);
      }
    };
    if (report->before) gather(*report->before);
    for (const Block& b : report->lines) gather(b);
    if (report->after) gather(*report->after);
    if (row.told) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find("the file system of Files.lst takes no locks (" +
                             std::string(row.err == ENOSYS ? "ENOSYS" : "EOPNOTSUPP") + ")"),
                std::string::npos)
          << told[0];
      ASSERT_TRUE(report->before.has_value()) << "the list's open is before its first line";
      EXPECT_EQ(report->before->warnings.size(), 1u);
    } else {
      EXPECT_TRUE(told.empty()) << told[0];
    }
    FaultyHostCalls for_real;
    for_real.fail_on(HostFunction::Lock, "", row.err, 1, true);
    EXPECT_EQ(report->output, real_run(for_real, {}));
  }
}

// A termination signal stops the preview's run where it stops the real one,
// and the report says the run was cut short.
TEST_F(PreviewFaultsTest, ATerminationSignalStopsThePreviewWhereItStopsTheRun) {
  auto arm = [](FaultyHostCalls& calls) {
    calls.before(HostFunction::Fstatat, "b.txt", [] { std::raise(SIGTERM); });
  };
  FaultyHostCalls for_preview;
  arm(for_preview);
  PreviewConfig config;
  config.start_directory = root.string();
  config.real = &for_preview;
  std::string error;
  auto report = run_preview(config, error);
  ASSERT_TRUE(report.has_value()) << error;
  EXPECT_EQ(report->interrupted_by, SIGTERM);
  ASSERT_FALSE(report->notes.empty());
  EXPECT_NE(report->notes.back().find("stopped by signal"), std::string::npos);
  EXPECT_LT(report->lines.size(), 5u);
  EXPECT_TRUE(fs::exists(root / "b.txt")) << "the preview deleted for real";

  FaultyHostCalls for_real;
  arm(for_real);
  EXPECT_EQ(report->output, real_run(for_real, {}));
}

}  // namespace
}  // namespace kormix::preview
