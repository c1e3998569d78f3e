#include "platform/directory_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
  ASSERT_NE(index.find("NAME7.TXT"), nullptr);
  auto hosts = [&](const std::string& dos) {
    Names names;
    for (const IndexedHost& h : *index.find(dos)) names.push_back(h.name);
    return names;
  };
  EXPECT_EQ(hosts("NAME7.TXT"), Names{"Name7.Txt"});
  EXPECT_EQ(index.find("NAME7.TXT")->front().type, DT_REG);
  index.add("name7.txt", DT_REG);
  index.add("Name7.Txt", DT_REG);
  EXPECT_EQ(hosts("NAME7.TXT"), (Names{"Name7.Txt", "name7.txt"}));
  index.remove("Name7.Txt");
  index.remove("name7.txt");
  EXPECT_EQ(index.find("NAME7.TXT"), nullptr);
  index.add(".hidden", DT_REG);
  EXPECT_EQ(index.size(), 49u);
  // The byte order of searches, kept under adds and removes once built.
  Names order;
  for (const std::string* n = index.next_name("", true); n != nullptr; n = index.next_name(*n, false)) {
    order.push_back(*n);
  }
  EXPECT_EQ(order.size(), 49u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  index.add("AAA", DT_REG);
  EXPECT_EQ(*index.next_name("", true), "AAA");
  index.remove("AAA");
  EXPECT_EQ(*index.next_name("", true), "NAME0.TXT");
  EXPECT_EQ(*index.next_name("NAME0.TXT", false), "NAME1.TXT");
  EXPECT_EQ(*index.next_name("NAME6.TXT", false), "NAME8.TXT");
  EXPECT_EQ(index.next_name("NAME9.TXT", false), nullptr);
  tree.file("another.txt");
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_FALSE(index.fresh(st.st_ctim));
  ::close(fd);
}

}  // namespace
}  // namespace kormix::platform
