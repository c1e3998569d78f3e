/*
 * Checks DirectoryIndex, which maps a DOS name to the host entries that spell it. The first test
 * builds the index from fifty real files, then follows lookups, adds, removes, the ordered walk
 * and the freshness test against the directory's change time. The second reads the disk once for a
 * single seed file; after that it feeds the same random adds and removes to the index and to a map
 * of sets, and compares the two at intervals. In both, add and remove touch only the index, never
 * the directory.
 */
#include "platform/directory_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

using testing::TempTree;
using Names = std::vector<std::string>;

TEST(DirectoryIndexTest, LookupsOrderAndFreshness) {
  TempTree tree;
  for (int i = 0; i < 50; ++i) tree.file("Name" + std::to_string(i) + ".Txt");
  // The pause leaves fifteen milliseconds between the last file creation and the build, so the
  // directory's change time already lies in the past when the index is built.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  DirectoryIndex index;
  int fd = ::open(tree.root().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Host host(posix_host_calls());
  ASSERT_TRUE(index.build(host, fd));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(index.fresh(st.st_ctim));
  EXPECT_EQ(index.size(), 50u);
  ASSERT_FALSE(index.find("NAME7.TXT").empty());
  auto hosts = [&](const std::string& dos) {
    Names names;
    for (const IndexedHost& h : index.find(dos).copy()) names.push_back(h.name);
    return names;
  };
  EXPECT_EQ(hosts("NAME7.TXT"), Names{"Name7.Txt"});
  EXPECT_EQ(index.find("NAME7.TXT")[0].type, DT_REG);
  // A second spelling joins the entry read from disk, while adding Name7.Txt again must not make a
  // duplicate. The two come back in byte order, 'N' (4Eh) before 'n' (6Eh).
  index.add("name7.txt", DT_REG);
  index.add("Name7.Txt", DT_REG);
  EXPECT_EQ(hosts("NAME7.TXT"), (Names{"Name7.Txt", "name7.txt"}));
  index.remove("Name7.Txt");
  index.remove("name7.txt");
  EXPECT_TRUE(index.find("NAME7.TXT").empty());
  // A name starting with a period has no DOS form, so the add is ignored: fifty names less
  // NAME7.TXT leaves 49.
  index.add(".hidden", DT_REG);
  EXPECT_EQ(index.size(), 49u);
  // The byte order of searches, kept under adds and removes once built.
  Names order;
  // True lets the start name itself be an answer, false asks for the first name after it; an empty
  // optional ends the walk.
  for (auto n = index.next_name("", true); n; n = index.next_name(*n, false)) {
    order.push_back(*n);
  }
  EXPECT_EQ(order.size(), 49u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  index.add("AAA", DT_REG);
  EXPECT_EQ(*index.next_name("", true), "AAA");
  index.remove("AAA");
  EXPECT_EQ(*index.next_name("", true), "NAME0.TXT");
  // The order is by bytes, not by number: NAME1.TXT precedes NAME10.TXT because '.' sorts below
  // '0', and NAME9.TXT comes last, after NAME49.TXT. NAME7.TXT is gone, so NAME8.TXT follows
  // NAME6.TXT.
  EXPECT_EQ(*index.next_name("NAME0.TXT", false), "NAME1.TXT");
  EXPECT_EQ(*index.next_name("NAME6.TXT", false), "NAME8.TXT");
  EXPECT_EQ(index.next_name("NAME9.TXT", false), std::nullopt);
  // This file is made behind the index's back; the new change time is how the index learns that it
  // is stale.
  tree.file("another.txt");
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_FALSE(index.fresh(st.st_ctim));
  ::close(fd);
}

// The index against a plain model over a long run of own changes: many
// host entries on one DOS name and back to one, names that are no spelling
// of their DOS name, bytes of 80h and above, and the byte order walked
// between changes, far past the points where the order is merged.
TEST(DirectoryIndexTest, FollowsItsOwnChangesAsAModelDoes) {
  TempTree tree;
  tree.file("seed.txt");
  DirectoryIndex index;
  int fd = ::open(tree.root().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Host host(posix_host_calls());
  ASSERT_TRUE(index.build(host, fd));
  ::close(fd);
  // A set keeps its spellings in byte order, which is also the order expected from find.
  std::map<std::string, std::set<std::string>> model{{"SEED.TXT", {"seed.txt"}}};
  // Each DOS name has several spellings, so that names are shared often.
  const std::vector<std::pair<std::string, std::vector<std::string>>> spellings = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> all;
    for (int i = 0; i < 400; ++i) {
      const std::string n = std::to_string(i);
      all.push_back({"F" + n + ".TXT", {"f" + n + ".txt", "F" + n + ".TXT", "F" + n + ".txt", "f" + n + ".Txt"}});
      const std::string d = std::to_string(10 + i % 90);
      // Both spellings are cut to the same name: longname.x10tra loses "tra", and in LongNameX10
      // the ninth byte begins the extension. With only 90 numbers for 400 rounds, these names are
      // drawn more often.
      all.push_back({"LONGNAME.X" + d, {"longname.x" + d + "tra", "LongNameX" + d}});
      all.push_back({"\xE9T\xE9" + n, {"\xE9t\xE9" + n, "\xE9T\xE9" + n}});
      const std::string full = std::to_string(100 + i);
      all.push_back({"MIXED" + full + ".ABC",
                     {"mixed" + full + ".abc", "MIXED" + full + ".aBc", "MIXED" + full + ".aBC",
                      "Mixed" + full + ".ABC"}});
    }
    return all;
  }();
  // An ASSERT in here leaves only the lambda, so the loop below asks HasFatalFailure to stop the
  // test itself.
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(index.size(), model.size());
    Names walked;
    for (auto n = index.next_name("", true); n; n = index.next_name(*n, false)) walked.push_back(*n);
    Names expected;
    for (const auto& [dos, hosts] : model) expected.push_back(dos);
    ASSERT_EQ(walked, expected);
    for (const auto& [dos, hosts] : model) {
      Names found;
      for (const IndexedHost& h : index.find(dos).copy()) found.push_back(h.name);
      ASSERT_EQ(found, Names(hosts.begin(), hosts.end())) << dos;
      for (const std::string& h : hosts) EXPECT_NE(index.find(dos).position_of(h), IndexedHosts::npos);
    }
  };
  // The fixed seed makes every run take the same steps, so a failing step can be repeated.
  std::mt19937 random(15);
  for (int step = 0; step < 6000; ++step) {
    const auto& [dos, names] = spellings[random() % spellings.size()];
    const std::string& name = names[random() % names.size()];
    // Adds win early and removes late, so that the index grows and empties.
    if (static_cast<int>(random() % 6000) >= step) {
      // At step 0 every draw lands here, at step 3000 about half, at step 5999 one in 6000.
      index.add(name, DT_REG);
      model[dos].insert(name);
    } else {
      index.remove(name);
      // Often the name drawn is not present, and then both sides must stay as they were. The DOS
      // name leaves the model only with its last spelling, or the sizes would differ.
      if (auto it = model.find(dos); it != model.end() && it->second.erase(name) && it->second.empty()) {
        model.erase(it);
      }
    }
    if (step % 500 == 0) check("step " + std::to_string(step));
    if (HasFatalFailure()) return;
  }
  check("the end");
  EXPECT_TRUE(index.find("NO.SUCH").empty());
  EXPECT_TRUE(index.find("MUCH.TOO.LONG.NAME").empty());
}

}  // namespace
}  // namespace kormix::platform
