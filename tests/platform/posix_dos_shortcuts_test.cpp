// What the layer answers from what it already knows (a directory index it
// has built, the size a handle knows) must be what asking the disk would
// answer: the spelling rules keep their order when others change the
// directory, and a seek to the end sees this process's own writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix_dos.h"
#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

using testing::TempTree;

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string read_all(DosServices& dos, Handle handle) {
  std::string out;
  uint8_t buffer[64];
  for (;;) {
    auto r = dos.read(handle, buffer, sizeof buffer);
    if (!r.ok() || r.value == 0) return out;
    out.append(reinterpret_cast<char*>(buffer), r.value);
  }
}

// Each host file holds its own name, so what an open reached shows which
// spelling won.
TEST(Shortcuts, AnIndexedDirectoryKeepsTheOrderOfTheSpellingRules) {
  struct Case {
    const char* what;
    std::vector<std::string> before;   // host files when the index is built
    std::vector<std::string> added;    // made by someone else afterwards
    std::vector<std::string> removed;  // removed by someone else afterwards
    const char* dos_name;
    const char* reached;  // the host file opened, or "" when the open fails
    uint16_t error;
  };
  const Case cases[] = {
      {"exact wins over lower", {"a.txt", "A.TXT"}, {}, {}, "C:\\A.TXT", "A.TXT", 0},
      {"exact made since wins", {"a.txt"}, {"A.TXT"}, {}, "C:\\A.TXT", "A.TXT", 0},
      {"exact removed since", {"a.txt", "A.TXT"}, {}, {"A.TXT"}, "C:\\A.TXT", "a.txt", 0},
      {"lower wins over mixed", {"Ab.Txt", "ab.txt"}, {}, {}, "C:\\AB.TXT", "ab.txt", 0},
      {"lower made since wins over mixed", {"Ab.Txt"}, {"ab.txt"}, {}, "C:\\AB.TXT", "ab.txt", 0},
      {"exact made since wins over mixed", {"Ab.Txt"}, {"AB.TXT"}, {}, "C:\\AB.TXT", "AB.TXT", 0},
      {"mixed alone", {"Ab.Txt"}, {}, {}, "C:\\AB.TXT", "Ab.Txt", 0},
      {"mixed removed since", {"Ab.Txt"}, {}, {"Ab.Txt"}, "C:\\AB.TXT", "", 0x02},
      {"two mixed are ambiguous", {"Ab.Txt", "aB.txt"}, {}, {}, "C:\\AB.TXT", "", 0x05},
      {"a second mixed made since", {"Ab.Txt"}, {"aB.txt"}, {}, "C:\\AB.TXT", "", 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("Mixed.Lst", "x");
    for (const std::string& name : c.before) tree.file(name, name);
    // A directory changed in the clock tick of its scan is not trusted; let
    // the tick pass so that the index built below is the one answering.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto dos = tree.make();
    // Looking up a mixed-case name builds the directory's index.
    auto first = dos->open("C:\\MIXED.LST", 0);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(dos->close(first.value).ok());
    for (const std::string& name : c.added) tree.file(name, name);
    for (const std::string& name : c.removed) ASSERT_EQ(std::remove((tree / name).c_str()), 0);
    auto opened = dos->open(c.dos_name, 0);
    if (c.error != 0) {
      EXPECT_EQ(opened.error, c.error);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_EQ(read_all(*dos, opened.value), c.reached);
    EXPECT_TRUE(dos->close(opened.value).ok());
  }
}

TEST(Shortcuts, ASeekToTheEndSeesTheProcesssOwnWritesThroughAnyHandle) {
  TempTree tree;
  tree.file("data.txt", "abc");
  auto dos = tree.make();
  auto measured = dos->open("C:\\DATA.TXT", 2);
  auto writer = dos->open("C:\\DATA.TXT", 1);
  ASSERT_TRUE(measured.ok());
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(dos->seek(measured.value, 0, SeekMethod::FromEnd).value, 3u);
  ASSERT_EQ(dos->write(writer.value, bytes("123456").data(), 6).value, 6);
  EXPECT_EQ(dos->seek(measured.value, 0, SeekMethod::FromEnd).value, 6u);
  // A cut through the other handle shortens what this one reports too.
  ASSERT_TRUE(dos->seek(writer.value, 2, SeekMethod::FromStart).ok());
  ASSERT_TRUE(dos->write(writer.value, nullptr, 0).ok());
  EXPECT_EQ(dos->seek(measured.value, 0, SeekMethod::FromEnd).value, 2u);
  // And its own writes past the end grow it.
  ASSERT_TRUE(dos->seek(measured.value, 4, SeekMethod::FromStart).ok());
  ASSERT_EQ(dos->write(measured.value, bytes("Z").data(), 1).value, 1);
  EXPECT_EQ(dos->seek(measured.value, -1, SeekMethod::FromEnd).value, 4u);
  EXPECT_EQ(tree.read("data.txt"), std::string("12\0\0Z", 5));
  EXPECT_TRUE(dos->close(measured.value).ok());
  EXPECT_TRUE(dos->close(writer.value).ok());
}

}  // namespace
}  // namespace kormix::platform
