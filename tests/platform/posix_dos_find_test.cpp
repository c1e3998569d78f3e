// Find first / find next: patterns, attribute masks, order, and the
// directory index staying right when the directory changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/posix_dos.h"
#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

using testing::TempTree;
using Names = std::vector<std::string>;

// Every match of a search, or the error of find first.
struct Listing {
  // Stays 0 when find first succeeds, so a table can hold its expected code in one column, with 0
  // for a search that found something.
  uint16_t error = 0;
  // This list and the two below run in parallel: the same index in each belongs to the same match.
  Names names;
  std::vector<uint8_t> attributes;
  std::vector<uint32_t> sizes;
};

// Runs one search to its end. Each find call reuses the same search area, so its fields are copied
// out before the next call. When find first fails, the lists stay empty and only the error is
// filled in.
Listing list(DosServices& dos, const std::string& pattern, uint8_t mask) {
  Listing out;
  SearchArea area;
  auto r = dos.find_first(pattern, mask, area);
  if (!r.ok()) {
    out.error = r.error;
    return out;
  }
  do {
    out.names.emplace_back(area.name.data());
    out.attributes.push_back(area.attribute);
    out.sizes.push_back(area.size);
  } while (dos.find_next(area).ok());
  // The loop stops on any error of find next, so this check tells a search that ran out of matches
  // (0x12) from one that broke off for another reason.
  EXPECT_EQ(dos.extended_error(), 0x12);
  return out;
}

// gtest makes a new fixture object for each test, so each one gets its own tree and may delete
// files without upsetting the others.
class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("find/b.txt", "bbb");
    tree.file("find/A.TXT", "a");
    tree.file("find/ab");
    tree.file("find/a b");
    tree.file("find/c.dat");
    tree.file("find/q");
    tree.file("find/axb.c");
    tree.file("find/a.c");
    tree.file("find/b.c");
    tree.file("find/ro.txt", "", 0444);
    // Two host files that share the DOS name AMB.X, for which a listing must show a single entry.
    tree.file("find/Amb.x", "1");
    tree.file("find/AMB.X", "22");
    tree.file("find/my.file.txt");
    tree.file("find/.profile");
    tree.dir("find/zdir");
    tree.fifo("find/fifo");
    // Of the three links only this one ends at a file inside the root. The next points out of it
    // and the last at nothing, and neither may be listed.
    tree.link("find/lnk.txt", "b.txt");
    tree.link("find/bad.txt", "/etc/passwd");
    tree.link("find/gone.txt", "nothing");
    tree.file("find/hidden.txt");
    tree.file("find/sys.txt");
    tree.file("find/both.txt");
    tree.file("find/plain.txt");
    // The chain stops at the first attribute that cannot be set, so the flag is true only when all
    // four were. The values cover hidden with archive (0x22), system followed by a NUL byte, both
    // bits together, and 0x0, which must still read as an ordinary file.
    xattrs = tree.dos_attrib("find/hidden.txt", "0x22") && tree.dos_attrib("find/sys.txt", std::string("0x4") + '\0') &&
             tree.dos_attrib("find/both.txt", "0x6") && tree.dos_attrib("find/plain.txt", "0x0");
    // Removing the three files keeps the mask 0 listings the same on either kind of host.
    // plain.txt can stay, since it is ordinary with or without its attribute.
    if (!xattrs) {
      // Without extended attributes these would be ordinary files.
      for (const char* name : {"find/hidden.txt", "find/sys.txt", "find/both.txt"}) unlink((tree / name).c_str());
    }
    dos = tree.make();
    ASSERT_TRUE(dos);
  }

  // Declared before the services because members are destroyed in reverse order: the services go
  // first, while the tree they work on still exists.
  TempTree tree;
  std::unique_ptr<DosServices> dos;
  bool xattrs = false;
};

TEST_F(FindTest, PatternsMasksAndOrder) {
  struct Case {
    const char* pattern;
    uint8_t mask;
    uint16_t error;
    Names names;
  };
  // The order is that of the bytes: a blank (0x20) sorts before a period (0x2E) and a period
  // before the letters, hence A B, A.C, A.TXT, AB. ZDIR is absent because mask 0 does not ask for
  // directories.
  const Names all0 = {"A B", "A.C", "A.TXT", "AB", "AMB.X", "AXB.C", "B.C", "B.TXT", "C.DAT", "LNK.TXT", "PLAIN.TXT", "Q", "RO.TXT"};
  const Case cases[] = {
      {"C:\\FIND\\*.*", 0, 0, all0},
      {"C:\\FIND\\*", 0, 0, {"A B", "AB", "Q"}},
      {"C:\\FIND\\*", 0x10, 0, {"A B", "AB", "Q", "ZDIR"}},
      {"C:\\FIND\\A*B.C", 0, 0, {"A.C", "AXB.C"}},
      {"C:\\FIND\\?", 0, 0, {"Q"}},
      {"C:\\FIND\\??", 0, 0, {"AB", "Q"}},
      {"C:\\FIND\\*.C", 0, 0, {"A.C", "AXB.C", "B.C"}},
      {"C:\\FIND\\?.*", 0, 0, {"A.C", "A.TXT", "B.C", "B.TXT", "C.DAT", "Q"}},
      {"C:/FIND/b.*", 0, 0, {"B.C", "B.TXT"}},
      // The names a pattern walks begin with its name part's bytes before the first wildcard.
      {"C:\\FIND\\A?.*", 0, 0, {"A.C", "A.TXT", "AB"}},
      {"C:\\FIND\\A ?", 0, 0, {"A B"}},
      {"C:\\FIND\\AMB.?", 0, 0, {"AMB.X"}},
      {"C:\\FIND\\B*.*", 0, 0, {"B.C", "B.TXT"}},
      {"C:\\FIND\\AB.*", 0, 0, {"AB"}},
      {"C:\\FIND\\*.ZZZ", 0, 0x12, {}},
      {"C:\\FIND\\B.TXT", 0, 0, {"B.TXT"}},
      {"C:\\FIND\\AMB.X", 0, 0, {"AMB.X"}},  // ambiguous: listed once
      {"C:\\FIND\\ZDIR", 0, 0x12, {}},
      {"C:\\FIND\\ZDIR", 0x10, 0, {"ZDIR"}},
      {"C:\\FIND\\FIFO", 0x16, 0x12, {}},
      {"C:\\FIND\\BAD.TXT", 0, 0x12, {}},
      {"C:\\FIND\\GONE.TXT", 0, 0x12, {}},
      {"C:\\FIND\\MISSING", 0, 0x12, {}},
      {"C:\\FIND\\NUL", 0, 0, {"NUL"}},
      {"C:\\FIND\\CON.TXT", 0, 0, {"CON"}},
      {"Q:CLOCK$", 0, 0, {"CLOCK$"}},
      {"C:\\NODIR\\*.*", 0, 0x03, {}},
      {"C:\\NODIR\\NUL", 0, 0x03, {}},
      {"C:\\FIND\\", 0, 0x03, {}},
      {"C:\\F*\\*.*", 0, 0x03, {}},
      {"C:\\FIND\\B.TXT\\*.*", 0, 0x03, {}},
      {"C:\\FIND\\ *", 0, 0x03, {}},
      {"C:\\FIND\\ B", 0, 0x03, {}},
      {"Q:\\*.*", 0, 0x03, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " mask " + std::to_string(c.mask));
    Listing l = list(*dos, c.pattern, c.mask);
    EXPECT_EQ(l.error, c.error);
    EXPECT_EQ(l.names, c.names);
  }
}

TEST_F(FindTest, AttributesAndSizes) {
  // 0x16 is hidden (0x02), system (0x04) and directory (0x10) together.
  Listing l = list(*dos, "C:\\FIND\\*.*", 0x16);
  auto at = [&](const std::string& name) {
    auto it = std::find(l.names.begin(), l.names.end(), name);
    EXPECT_NE(it, l.names.end()) << name;
    return static_cast<std::size_t>(it - l.names.begin());
  };
  // The mode 0444 from the set-up gives the read-only bit. Archive is reported for files that
  // carry no stored attribute, but not for the directory below.
  EXPECT_EQ(l.attributes[at("RO.TXT")], attribute::kReadOnly | attribute::kArchive);
  EXPECT_EQ(l.attributes[at("ZDIR")], attribute::kDirectory);
  EXPECT_EQ(l.attributes[at("B.TXT")], attribute::kArchive);
  EXPECT_EQ(l.sizes[at("B.TXT")], 3u);
  EXPECT_EQ(l.sizes[at("LNK.TXT")], 3u);  // a link inside the root shows its target
  EXPECT_EQ(std::count(l.names.begin(), l.names.end(), "AMB.X"), 1);
  EXPECT_EQ(std::count(l.names.begin(), l.names.end(), "FIFO"), 0);
}

TEST_F(FindTest, HiddenAndSystemFromDosAttrib) {
  if (!xattrs) GTEST_SKIP() << "the file system refuses user extended attributes";
  struct Case {
    const char* pattern;
    uint8_t mask;
    Names names;
  };
  // Mask bits add entries and do not filter out ordinary ones, so the plain files appear in each
  // *.TXT row. An entry needs all its own bits in the mask: BOTH.TXT carries 0x06, so it shows
  // under 0x06 but not under hidden (0x02) alone.
  const Case cases[] = {
      {"C:\\FIND\\*.TXT", 0, {"A.TXT", "B.TXT", "LNK.TXT", "PLAIN.TXT", "RO.TXT"}},
      {"C:\\FIND\\*.TXT", attribute::kHidden, {"A.TXT", "B.TXT", "HIDDEN.TXT", "LNK.TXT", "PLAIN.TXT", "RO.TXT"}},
      {"C:\\FIND\\*.TXT", attribute::kSystem, {"A.TXT", "B.TXT", "LNK.TXT", "PLAIN.TXT", "RO.TXT", "SYS.TXT"}},
      {"C:\\FIND\\*.TXT", 0x06, {"A.TXT", "B.TXT", "BOTH.TXT", "HIDDEN.TXT", "LNK.TXT", "PLAIN.TXT", "RO.TXT", "SYS.TXT"}},
      {"C:\\FIND\\HIDDEN.TXT", 0, {}},
      {"C:\\FIND\\HIDDEN.TXT", attribute::kHidden, {"HIDDEN.TXT"}},
      {"C:\\FIND\\BOTH.TXT", attribute::kHidden, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " mask " + std::to_string(c.mask));
    EXPECT_EQ(list(*dos, c.pattern, c.mask).names, c.names);
  }
  Listing l = list(*dos, "C:\\FIND\\HIDDEN.TXT", attribute::kHidden);
  ASSERT_EQ(l.attributes.size(), 1u);
  EXPECT_EQ(l.attributes[0], attribute::kHidden | attribute::kArchive);
  // Hidden and system files are still opened and deleted by name.
  EXPECT_TRUE(dos->open("C:\\FIND\\SYS.TXT", 2).ok());
  // The delete comes last because the searches above need the file.
  EXPECT_TRUE(dos->delete_file("C:\\FIND\\HIDDEN.TXT").ok());
}

TEST_F(FindTest, FindNextAfterTheEndAndForeignAreas) {
  SearchArea area;
  ASSERT_TRUE(dos->find_first("C:\\FIND\\B.TXT", 0, area).ok());
  EXPECT_EQ(dos->find_next(area).error, 0x12);
  // Asking again after the end must give the same answer, not start the search over.
  EXPECT_EQ(dos->find_next(area).error, 0x12);
  // This area was never filled by a find first, so there is no search to continue.
  SearchArea blank;
  EXPECT_EQ(dos->find_next(blank).error, 0x12);
}

TEST_F(FindTest, DeletingWhileSearchingContinuesInOrder) {
  SearchArea area;
  Names deleted;
  ASSERT_TRUE(dos->find_first("C:\\FIND\\*.C", 0, area).ok());
  // Each match is deleted as soon as it is reported, so the directory changes under the running
  // search. The search must neither skip the next name nor report one twice.
  do {
    deleted.emplace_back(area.name.data());
    ASSERT_TRUE(dos->delete_file(std::string("C:\\FIND\\") + area.name.data()).ok());
  } while (dos->find_next(area).ok());
  EXPECT_EQ(deleted, (Names{"A.C", "AXB.C", "B.C"}));
  EXPECT_FALSE(tree.exists("find/axb.c"));
  EXPECT_EQ(list(*dos, "C:\\FIND\\*.C", 0).error, 0x12);
}

// The index must follow changes made behind the layer's back, also right
// after it was built, and its own creates and deletes.
TEST(DirectoryIndexTest, FollowsChangesBehindItsBack) {
  TempTree tree;
  tree.file("d/One.Txt");
  auto dos = tree.make();
  EXPECT_EQ(list(*dos, "C:\\D\\*.*", 0).names, Names{"ONE.TXT"});
  EXPECT_TRUE(dos->open("C:\\D\\ONE.TXT", 0).ok());
  struct Step {
    const char* what;
    std::function<void()> change;
    Names listing;
    const char* probe;  // a rule-3 name that must now resolve, or fail
    uint16_t probe_code;
  };
  // The steps share one directory and build on each other, so their order matters: One; One and
  // Two; Two; Three; then Three.Txt beside THREE.txt. In the last state the open is refused as
  // ambiguous (0x05), while the listing still shows the name once.
  const Step steps[] = {
      {"added", [&] { tree.file("d/Two.Txt"); }, {"ONE.TXT", "TWO.TXT"}, "C:\\D\\TWO.TXT", 0},
      {"removed", [&] { unlink((tree / "d/One.Txt").c_str()); }, {"TWO.TXT"}, "C:\\D\\ONE.TXT", 0x02},
      {"renamed", [&] { rename((tree / "d/Two.Txt").c_str(), (tree / "d/Three.Txt").c_str()); },
       {"THREE.TXT"}, "C:\\D\\THREE.TXT", 0},
      {"second spelling", [&] { tree.file("d/THREE.txt"); }, {"THREE.TXT"}, "C:\\D\\THREE.TXT", 0x05},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    // The open comes before the listing, so a lookup by name has to notice the change without a
    // search refreshing the index first.
    EXPECT_EQ(dos->open(s.probe, 0).error, s.probe_code);
    EXPECT_EQ(list(*dos, "C:\\D\\*.*", 0).names, s.listing);
    // And once more after the kernel's clock has moved on.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    EXPECT_EQ(list(*dos, "C:\\D\\*.*", 0).names, s.listing);
  }
}

TEST(DirectoryIndexTest, KeptRightUnderOwnCreatesAndDeletes) {
  TempTree tree;
  tree.file("Old.Txt");
  auto dos = tree.make();
  // The pause separates the making of the file from the first listing, so that the create and the
  // delete below meet an index that is already trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  EXPECT_EQ(list(*dos, "C:\\*.*", 0).names, Names{"OLD.TXT"});
  auto h = dos->create("C:\\NEW.TXT", 0);
  ASSERT_TRUE(h.ok());
  // The new file must be listed while its handle is still open.
  EXPECT_EQ(list(*dos, "C:\\*.*", 0).names, (Names{"NEW.TXT", "OLD.TXT"}));
  ASSERT_TRUE(dos->close(h.value).ok());
  ASSERT_TRUE(dos->delete_file("C:\\OLD.TXT").ok());
  EXPECT_EQ(list(*dos, "C:\\*.*", 0).names, Names{"NEW.TXT"});
  EXPECT_EQ(dos->open("C:\\OLD.TXT", 0).error, 0x02);
  // A created file gets a lower-case host name, although DOS shows it in upper case.
  EXPECT_EQ(tree.entries(), Names{"new.txt"});
}

}  // namespace
}  // namespace kormix::platform
