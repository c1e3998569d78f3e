// Names of every shape reach the layer: each call answers with a DOS code,
// and nothing outside the drive root, or through a link, is ever touched.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "platform/posix_dos.h"
#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

using testing::TempTree;

// Throws 3000 random names at the services and checks that every error is a known DOS code and
// that the surroundings of the drive root stay as they were. The names are strung together from
// separators, wildcards, devices, links and odd bytes, and all rounds work on one tree, so files
// made or deleted early on meet later names. After the loop, listing walks the root and the
// contents of the remaining files are checked.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // The iterator does not follow directory links by default. That matters here, since sub/up leads
  // out of the root and back to the directory above it.
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Robustness, ArbitraryNamesGetDosAnswers) {
  TempTree tree;
  tree.file("sub/keep.txt", "keep");
  tree.file("data.txt", "data");
  // The targets of this link and of abs.txt do not exist, so a create that followed one would
  // leave a new file outside the root, which the checks at the end look for.
  tree.link("esc.txt", "../escaped.txt");
  tree.link("sub/up", "../..");
  tree.link("abs.txt", (tree.base() / "absolute.txt").string());
  std::ofstream(tree.base() / "outside.txt") << "outside";
  const auto outside_before = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tree.base())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }();
  auto dos = tree.make();
  // The last token is built with a count because a plain "\0" literal would give an empty string.
  const std::vector<std::string> tokens = {"A",  "b",   "\\", "/",  ":",   ".",   "..",  "*",   "?",     " ",
                                           "\xE9", "SUB", "UP", "ESC.TXT", "ABS.TXT", "NUL", "KEEP.TXT", "C:",
                                           "Q:", "DATA.TXT", "verylongname", "+", "\t", std::string(1, '\0')};
  const std::set<uint16_t> answers = {0x02, 0x03, 0x04, 0x05, 0x0C, 0x12};
  // The fixed seed gives the same names in every run, so a failure can be repeated.
  std::mt19937 random(20261223);
  for (int round = 0; round < 3000; ++round) {
    std::string name;
    int length = static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) name += tokens[random() % tokens.size()];
    SCOPED_TRACE(name);
    std::vector<uint16_t> codes;
    auto opened = dos->open(name, static_cast<uint8_t>(random() % 3));
    codes.push_back(opened.error);
    // Without the closes here and after the create, handles would pile up over the rounds, and
    // 0x04, too many open files, would take the place of the answers about the name.
    if (opened.ok()) dos->close(opened.value);
    SearchArea area;
    codes.push_back(dos->find_first(name, static_cast<uint8_t>(random() % 0x20), area).error);
    codes.push_back(dos->file_identity(name).error);
    if (round % 3 == 0) {
      auto created = dos->create(name, 0);
      codes.push_back(created.error);
      if (created.ok()) dos->close(created.value);
    }
    // Rounds divisible by 15 both create and delete the same name, so a file can vanish in the
    // round that made it.
    if (round % 5 == 0) codes.push_back(dos->delete_file(name).error);
    for (uint16_t code : codes) {
      if (code != 0) {
        EXPECT_TRUE(answers.count(code)) << "answer " << code;
      }
    }
  }
  std::vector<std::string> outside_after;
  for (const auto& e : std::filesystem::directory_iterator(tree.base())) outside_after.push_back(e.path().filename().string());
  std::sort(outside_after.begin(), outside_after.end());
  EXPECT_EQ(outside_after, outside_before);
  EXPECT_EQ(std::ifstream(tree.base() / "outside.txt").rdbuf() != nullptr, true);
  EXPECT_FALSE(std::filesystem::exists(tree.base() / "escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(tree.base() / "absolute.txt"));
  // The links are still links (never replaced by files).
  EXPECT_TRUE(std::filesystem::is_symlink(tree / "esc.txt") || !tree.exists("esc.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(tree / "abs.txt") || !tree.exists("abs.txt"));
  for (const std::string& entry : listing(tree.root())) {
    SCOPED_TRACE(entry);
    auto path = tree.root() / entry;
    if (std::filesystem::is_symlink(path) || std::filesystem::is_directory(path)) continue;
    auto bytes = tree.read(entry);
    ASSERT_TRUE(bytes);
    // A file holds its own bytes, or none when it was deleted and made again.
    const std::string original = entry == "sub/keep.txt" ? "keep" : entry == "data.txt" ? "data" : "";
    EXPECT_TRUE(*bytes == original || bytes->empty()) << *bytes;
  }
}

}  // namespace
}  // namespace kormix::platform
