// Who may remove another user's file from a sticky directory is a matter of
// capabilities, not of being root: run as root without CAP_FOWNER, kormix
// stops with its access error there, and the preview says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/kormix_process.h"

namespace kormix::preview {
namespace {

namespace fs = std::filesystem;

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What binary prints when run in dir under prefix (a command that starts it).
std::string run_in(const fs::path& dir, const std::string& prefix, const std::string& binary) {
  const fs::path out = dir.parent_path() / (dir.filename().string() + ".out");
  const std::string command = "cd '" + dir.string() + "' && env -i PATH=/usr/bin:/bin " + prefix + " '" + binary +
                              "' " + (binary == KORMIX_PREVIEW_BINARY ? "--json" : "") + " >'" + out.string() +
                              "' 2>&1";
  const int raw = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << command;
  return content_of(out);
}

// The tree: the run's directory sticky and another user's, the empty listed
// file a third user's.
void make_tree(const fs::path& dir) {
  fs::create_directory(dir);
  std::ofstream(dir / "Files.lst", std::ios::binary) << "e.txt\r\n";
  std::ofstream(dir / "e.txt", std::ios::binary);
  ASSERT_EQ(::chown((dir / "e.txt").c_str(), 1002, 1002), 0);
  ASSERT_EQ(::chown(dir.c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
}

std::string json_output(const std::string& json) {
  const std::string key = "\"output\": \"";
  const auto at = json.find(key);
  if (at == std::string::npos) return "<no output in " + json + ">";
  std::string text = json.substr(at + key.size(), json.find('"', at + key.size()) - at - key.size());
  for (const auto& [escaped, byte] : {std::pair{"\\u000d", "\r"}, std::pair{"\\u000a", "\n"}}) {
    for (auto p = text.find(escaped); p != std::string::npos; p = text.find(escaped)) text.replace(p, 6, byte);
  }
  return text;
}

TEST(PreviewCapabilities, AStickyDirectoryOfAnotherUserIsJudgedByCapFowner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the tree to other users";
  if (std::system("setpriv --inh-caps=-fowner --bounding-set=-fowner true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "setpriv cannot drop CAP_FOWNER here";
  }
  struct Row {
    const char* prefix;
    bool deleted;
  } rows[] = {
      {"", true},
      {"setpriv --inh-caps=-fowner --bounding-set=-fowner", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(*row.prefix != '\0' ? row.prefix : "all capabilities");
    e2e::TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    make_tree(base / "previewed");
    make_tree(base / "run");
    const std::string report = run_in(base / "previewed", row.prefix, KORMIX_PREVIEW_BINARY);
    const std::string output = run_in(base / "run", row.prefix, KORMIX_BINARY);
    EXPECT_EQ(!fs::exists(base / "run" / "e.txt"), row.deleted);
    EXPECT_TRUE(fs::exists(base / "previewed" / "e.txt"));
    EXPECT_NE(report.find(row.deleted ? "\"deleted\": [\"e.txt\"]" : "\"deleted\": []"), std::string::npos)
        << report;
    EXPECT_EQ(json_output(report), output);
    if (!row.deleted) {
      EXPECT_NE(output.find("Path/File access error"), std::string::npos) << output;
    }
  }
}

}  // namespace
}  // namespace kormix::preview
