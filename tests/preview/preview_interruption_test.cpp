// An interruption of the host's calls is no answer: the preview retries
// each call its overlay makes, so that a signal that interrupts every other
// call of every kind neither stops the preview nor changes its report.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "preview/preview.h"
#include "preview/report.h"
#include "support/faulty_host_calls.h"

namespace kormix::preview {
namespace {

namespace fs = std::filesystem;
using testing::FaultyHostCalls;
using testing::HostFunction;

TEST(PreviewInterruption, APeriodicInterruptionOfEveryCallEndsWithTheSameReport) {
  std::string pattern = (fs::temp_directory_path() / "kormix-preview-eintr.XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root / name, std::ios::binary) << bytes;
  };
  put("Files.lst", "a.txt\r\nB.TXT\r\nfull.txt\r\nmissing.txt\r\n");
  put("filekill.lst", "old.txt\r\n*.tmp\r\n");
  put("a.txt", "");
  put("b.txt", "");
  put("full.txt", "data");
  put("old.txt", "");
  put("x.tmp", "");

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"/D"}}) {
    SCOPED_TRACE(arguments.empty() ? "sweep" : "/D");
    auto preview = [&](platform::HostCalls* real) {
      PreviewConfig config;
      config.start_directory = root.string();
      config.arguments = arguments;
      config.real = real;
      std::string error;
      auto report = run_preview(config, error);
      return report ? format_text(*report) + format_json(*report) : "no report: " + error;
    };
    const std::string clean = preview(nullptr);
    FaultyHostCalls interrupted;
    // A close is never retried (it has closed all the same): it is spared.
    for (int f = 0; f <= static_cast<int>(HostFunction::DescriptorPath); ++f) {
      const auto function = static_cast<HostFunction>(f);
      if (function != HostFunction::Close) interrupted.fail_every(function, 1, 2, EINTR);
    }
    EXPECT_EQ(preview(&interrupted), clean);
    EXPECT_GT(interrupted.failed(), 20);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace kormix::preview
