// Open, create, delete and identity of names against real host trees.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstring>

#include "platform/posix_dos.h"
#include "tests/platform/temp_tree.h"

namespace kormix::platform {
namespace {

using testing::TempTree;

// The error field of a successful result, so success and failure rows can be compared in the same
// way.
constexpr uint16_t kOk = 0;

// One tree with every host situation the name tables below refer to.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("empty.txt");
    // The known content of 100 bytes lets the create test show that an existing file is not
    // truncated.
    tree.file("DATA.TXT", std::string(100, 'd'));
    tree.file("Mixed.Txt", "mixed");
    // Its DOS name is VERYLONG.NAM: the first eight characters make the name, the next three the
    // extension, and the rest is dropped.
    tree.file("verylongname", "long");
    tree.file("ro.txt", "read only", 0444);
    tree.file("sub/inner.txt", "inner");
    tree.fifo("pipe");
    // Neither spelling is all upper or all lower case, so only the case-blind rule 3 applies. It
    // finds both files, and the name is refused as ambiguous.
    tree.file("Amb.txt", "one");
    tree.file("AMB.Txt", "two");
    // This pair and the next one test the order of the rules: the upper-case spelling wins over
    // the lower-case one, and the lower-case one over a mixed one.
    tree.file("ALL.TXT", "upper");
    tree.file("all.txt", "lower");
    tree.file("Case.Txt", "rule three");
    tree.file("case.txt", "rule two");
    tree.link("linkin.txt", "empty.txt");
    // The target passes through a parent directory but stays inside the root, so this link must be
    // followed, unlike linkup.txt below.
    tree.link("linksub.txt", "sub/../DATA.TXT");
    tree.link("linkout.txt", "/etc/passwd");
    // The target really exists, as it is written further down, so a refusal here comes from
    // leaving the root and not from a missing file.
    tree.link("linkup.txt", "../outside.txt");
    tree.link("dangle.txt", "nothere.txt");
    tree.link("loop.txt", "loop.txt");
    tree.link("linkdir", "sub");
    tree.link("outdir", "..");
    tree.link("rolink.txt", "ro.txt");
    tree.file("my.file.txt", "no DOS name");
    tree.file(" lead", "leading blank");
    // The file lies in the base directory, outside the tree that drive C: shows. The temporary
    // stream writes and closes it at the end of the statement.
    std::ofstream(tree.base() / "outside.txt") << "outside";
    dos = tree.make();
    ASSERT_TRUE(dos);
  }

  TempTree tree;
  std::unique_ptr<DosServices> dos;
};

struct OpenCase {
  const char* name;
  uint8_t access;
  uint16_t code;
  // Stays null in rows that expect a failure, where there is no handle to compare.
  const char* same_file = nullptr;  // the host file the handle must have open
};

TEST_F(NamesTest, OpenAnswers) {
  // Code 0x02 means that the last part names no file, 0x03 that the path cannot be used, 0x05 that
  // something is there but refused, and 0x0C that the access value is invalid. The same bad part
  // can give either of the first two: " LEAD" is 0x02 as the file name, but 0x03 as a directory.
  const OpenCase cases[] = {
      {"C:\\EMPTY.TXT", 0, kOk, "empty.txt"},
      {"C:\\EMPTY.TXT", 2, kOk, "empty.txt"},
      {"C:\\DATA.TXT", 1, kOk, "DATA.TXT"},
      {"C:/DATA.TXT", 0, kOk, "DATA.TXT"},
      {"C:\\MIXED.TXT", 0, kOk, "Mixed.Txt"},
      {"C:\\VERYLONG.NAM", 0, kOk, "verylongname"},
      {"C:\\ALL.TXT", 0, kOk, "ALL.TXT"},    // rule 1 before rule 2
      {"C:\\CASE.TXT", 0, kOk, "case.txt"},  // rule 2 before rule 3
      {"C:\\SUB\\INNER.TXT", 0, kOk, "sub/inner.txt"},
      {"C:/SUB/INNER.TXT", 0, kOk, "sub/inner.txt"},
      {"C:\\SUB/INNER.TXT", 0, kOk, "sub/inner.txt"},
      {"C:\\MISSING.TXT", 0, 0x02},
      {"C:\\EMPTY.TX", 0, 0x02},
      {"C:\\MY.FIL", 0, 0x02},  // "my.file.txt" has no DOS name
      {"C:\\ LEAD", 0, 0x02},
      {"C:\\NODIR\\X.TXT", 0, 0x03},
      {"C:\\EMPTY.TXT\\X.TXT", 0, 0x03},  // a file used as a directory
      {"C:\\S*\\INNER.TXT", 0, 0x03},
      {"C:\\SU?\\INNER.TXT", 0, 0x03},
      {"C:\\ LEAD\\X", 0, 0x03},
      {"C:\\\\EMPTY.TXT", 0, 0x03},
      {"C:\\", 0, 0x03},
      {"C:\\SUB\\", 0, 0x03},
      {"Q:\\EMPTY.TXT", 0, 0x03},
      {"C:\\..\\OUTSIDE.TXT", 0, 0x03},
      {"C:\\..", 0, 0x02},
      {"C:\\SUB", 0, 0x05},
      {"C:\\RO.TXT", 0, kOk, "ro.txt"},
      {"C:\\RO.TXT", 1, 0x05},  // also as root: the layer checks the owner write bit
      {"C:\\RO.TXT", 2, 0x05},
      {"C:\\PIPE", 0, 0x05},
      {"C:\\AMB.TXT", 0, 0x05},
      {"C:\\LINKIN.TXT", 2, kOk, "empty.txt"},
      {"C:\\LINKSUB.TXT", 0, kOk, "DATA.TXT"},
      {"C:\\LINKDIR\\INNER.TXT", 0, kOk, "sub/inner.txt"},
      {"C:\\ROLINK.TXT", 2, 0x05},
      {"C:\\ROLINK.TXT", 0, kOk, "ro.txt"},
      {"C:\\LINKOUT.TXT", 0, 0x05},
      {"C:\\LINKUP.TXT", 0, 0x05},
      {"C:\\DANGLE.TXT", 0, 0x05},
      {"C:\\LOOP.TXT", 0, 0x05},
      {"C:\\OUTDIR\\OUTSIDE.TXT", 0, 0x05},
      {"C:\\EMPTY.TXT", 3, 0x0C},
  };
  for (const OpenCase& c : cases) {
    std::string name(c.name);
    SCOPED_TRACE(name + " access " + std::to_string(c.access));
    auto r = dos->open(name, c.access);
    EXPECT_EQ(r.error, c.code);
    if (!r.ok()) {
      // The extended error must agree with the code returned by the failed call.
      EXPECT_EQ(dos->extended_error(), c.code);
      continue;
    }
    auto id = dos->handle_identity(r.value);
    ASSERT_TRUE(id.ok());
    // Comparing identities shows which host file was opened, not merely that one was. ALL.TXT must
    // reach the upper-case file although all.txt would fit the name as well.
    EXPECT_EQ(id.value, tree.identity(c.same_file));
    auto info = dos->device_information(r.value);
    EXPECT_EQ(info.value, 0x0002);  // a file on drive C:
    EXPECT_TRUE(dos->close(r.value).ok());
  }
}

TEST_F(NamesTest, EmbeddedNulEndsTheName) {
  // The length is given because a plain literal would end at the NUL. The 16 bytes are 11 for the
  // path, one NUL and 4 for the tail that must be ignored.
  auto r = dos->open(std::string("C:\\DATA.TXT\0JUNK", 16), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(dos->handle_identity(r.value).value, tree.identity("DATA.TXT"));
}

TEST_F(NamesTest, DeviceNames) {
  struct Case {
    const char* name;
    uint16_t code;
    uint16_t info;
  };
  // An extension or an existing directory in front does not change the device. A missing directory
  // still fails with 0x03, and so does Q:\\NUL, while Q:NUL works because it names no directory.
  // COM5 and LPT4 are not devices here, so they are looked up as files and not found.
  const Case cases[] = {
      {"C:\\NUL", kOk, 0x80C4},       {"C:\\NUL.TXT", kOk, 0x80C4},   {"C:\\SUB\\NUL", kOk, 0x80C4},
      {"C:\\CON", kOk, 0x80D3},       {"C:\\AUX", kOk, 0x80C0},       {"C:\\PRN.LST", kOk, 0x80C0},
      {"C:\\CLOCK$", kOk, 0x80C0},    {"C:\\COM4", kOk, 0x80C0},      {"C:\\LPT3.X", kOk, 0x80C0},
      {"C:NUL", kOk, 0x80C4},         {"Q:NUL", kOk, 0x80C4},         {"Q:CON.TXT", kOk, 0x80D3},
      {"C:\\NODIR\\NUL", 0x03, 0},    {"Q:\\NUL", 0x03, 0},           {"C:\\EMPTY.TXT\\NUL", 0x03, 0},
      {"C:\\COM5", 0x02, 0},          {"C:\\LPT4", 0x02, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dos->open(c.name, 2);
    EXPECT_EQ(r.error, c.code);
    if (!r.ok()) continue;
    EXPECT_EQ(dos->device_information(r.value).value, c.info);
    // Only the low byte is handed back, with bit 0x20 added. For NUL, 0x80C4 becomes 0xC4 and then
    // 0xE4.
    EXPECT_TRUE(dos->set_device_information(r.value, static_cast<uint16_t>((c.info & 0xFF) | 0x20)).ok());
    EXPECT_TRUE(dos->close(r.value).ok());
  }
  // Devices are never created or deleted as files.
  EXPECT_FALSE(tree.exists("nul"));
  // Both spellings are checked because the host tells them apart, and an upper-case file would
  // escape the check above.
  EXPECT_FALSE(tree.exists("NUL"));
  // Creating a device name succeeds, but the handle belongs to the device and no host file
  // appears.
  auto created = dos->create("C:\\NUL", 0);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(dos->device_information(created.value).value, 0x80C4);
  EXPECT_FALSE(tree.exists("nul"));
  for (const char* name : {"C:\\NUL", "C:\\CON.TXT", "Q:NUL", "C:\\SUB\\AUX"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dos->delete_file(name).error, 0x05);
  }
}

// A device name with a pattern in its extension names the device, as on
// MS-DOS: find reports the bare device name as its one match, and a delete
// of it is refused.
TEST_F(NamesTest, ADeviceNameWithAPatternForExtensionIsTheDevice) {
  struct Case {
    const char* name;
    uint16_t code;
    const char* found;
  };
  // Wildcards are ignored only in the extension. With one in the name part, as in NU?.* or NUL*,
  // the name is an ordinary file pattern, which matches nothing here and gives 0x12.
  const Case cases[] = {
      {"C:\\NUL.*", kOk, "NUL"},          {"C:\\nul.???", kOk, "NUL"},      {"C:\\SUB\\CON.T?T", kOk, "CON"},
      {"Q:LPT1.*", kOk, "LPT1"},            {"C:\\NODIR\\NUL.*", 0x03, ""}, {"C:\\NU?.*", 0x12, ""},
      {"C:\\NUL*", 0x12, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchArea area{};
    auto found = dos->find_first(c.name, 0, area);
    EXPECT_EQ(found.ok() ? 0 : found.error, c.code);
    if (!found.ok()) continue;
    EXPECT_STREQ(area.name.data(), c.found);
    // The device is the single match, so the search ends right after it.
    EXPECT_EQ(dos->find_next(area).error, 0x12);
  }
  EXPECT_EQ(dos->delete_file("C:\\NUL.*").error, 0x05);
}

TEST_F(NamesTest, CreateAnswers) {
  struct Case {
    const char* name;
    uint16_t code;
    const char* host_after;  // the host entry the handle must have open
  };
  // New files get lower-case host names. The trailing blank of "NEWNAME " is dropped, and the byte
  // 0xC4 is kept as it is while the X after it becomes lower case. A name that already resolves
  // opens the existing file, whichever rule or link found it.
  const Case cases[] = {
      {"C:\\NEW.TXT", kOk, "new.txt"},
      {"C:\\SUB\\NEW2.LST", kOk, "sub/new2.lst"},
      {"C:\\NEWNAME ", kOk, "newname"},
      {"C:\\\xC4X.TXT", kOk, "\xC4x.txt"},
      {"C:\\DATA.TXT", kOk, "DATA.TXT"},    // existing: opened, not truncated
      {"C:\\MIXED.TXT", kOk, "Mixed.Txt"},  // existing under rule 3
      {"C:\\LINKIN.TXT", kOk, "empty.txt"},
      {"C:\\RO.TXT", 0x05, nullptr},
      {"C:\\SUB", 0x05, nullptr},
      {"C:\\PIPE", 0x05, nullptr},
      {"C:\\AMB.TXT", 0x05, nullptr},
      {"C:\\DANGLE.TXT", 0x05, nullptr},   // never created through a link
      {"C:\\LINKOUT.TXT", 0x05, nullptr},
      {"C:\\LINKUP.TXT", 0x05, nullptr},
      {"C:\\LOOP.TXT", 0x05, nullptr},
      {"C:\\NODIR\\N.TXT", 0x03, nullptr},
      {"C:\\OUTDIR\\N.TXT", 0x05, nullptr},
      {"Q:\\N.TXT", 0x03, nullptr},
      {"C:\\ LEAD2", 0x02, nullptr},
      {"C:\\", 0x03, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dos->create(c.name, 0);
    EXPECT_EQ(r.error, c.code);
    if (!r.ok()) continue;
    // For an existing name this shows that the old file was opened and no second one was made
    // beside it under a lower-case name.
    EXPECT_EQ(dos->handle_identity(r.value).value, tree.identity(c.host_after));
    EXPECT_TRUE(dos->close(r.value).ok());
  }
  EXPECT_EQ(tree.read("DATA.TXT"), std::string(100, 'd'));
  EXPECT_EQ(tree.read("Mixed.Txt"), "mixed");
  // The refused create through the dangling link must not have made the link's target.
  EXPECT_FALSE(tree.exists("nothere.txt"));
  // Likewise, the create through the directory link that leads upwards must leave nothing in the
  // base directory.
  EXPECT_FALSE(std::filesystem::exists(tree.base() / "n.txt"));
  EXPECT_EQ(std::ifstream(tree.base() / "outside.txt").rdbuf() != nullptr, true);
  struct stat st {};
  ASSERT_EQ(stat((tree / "new.txt").c_str(), &st), 0);
  // The process mask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // A new file gets 0666 less the mask: with a mask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(st.st_size, 0);
}

// The read-only attribute does not bind the handle that the create returns, so a program can still
// fill the file. It takes effect at the next open for writing.
TEST_F(NamesTest, CreateReadOnlyAttributeHandsOutAWritableHandle) {
  auto r = dos->create("C:\\FROZEN.TXT", attribute::kReadOnly);
  ASSERT_TRUE(r.ok());
  const uint8_t bytes[] = {'x'};
  EXPECT_EQ(dos->write(r.value, bytes, 1).value, 1);
  EXPECT_TRUE(dos->close(r.value).ok());
  EXPECT_EQ(dos->open("C:\\FROZEN.TXT", 2).error, 0x05);
  // A create makes ordinary files only, so the volume and directory attributes are refused.
  EXPECT_EQ(dos->create("C:\\VOLUME", attribute::kVolume).error, 0x05);
  EXPECT_EQ(dos->create("C:\\ADIR", attribute::kDirectory).error, 0x05);
}

TEST_F(NamesTest, DeleteAnswers) {
  struct Case {
    const char* name;
    uint16_t code;
    const char* gone;  // host entry removed
  };
  // All rows work on one tree, so a file deleted by an early row is gone for the later ones. A
  // link whose target is read-only is refused like the file itself, while linksub.txt, with a
  // writable target, can go.
  const Case cases[] = {
      {"C:\\EMPTY.TXT", kOk, "empty.txt"},
      {"C:\\MIXED.TXT", kOk, "Mixed.Txt"},
      {"C:\\SUB\\INNER.TXT", kOk, "sub/inner.txt"},
      {"C:\\LINKSUB.TXT", kOk, "linksub.txt"},  // the link goes, never its target
      {"C:\\MISSING.TXT", 0x02, nullptr},
      {"C:\\MY.FIL", 0x02, nullptr},
      {"C:\\E*.TXT", 0x02, nullptr},
      {"C:\\NODIR\\X.TXT", 0x03, nullptr},
      {"C:\\DATA.TXT\\X", 0x03, nullptr},
      {"Q:\\DATA.TXT", 0x03, nullptr},
      {"C:\\ LEAD", 0x03, nullptr},
      {"C:\\", 0x03, nullptr},
      {"C:\\SUB", 0x05, nullptr},
      {"C:\\RO.TXT", 0x05, nullptr},
      {"C:\\ROLINK.TXT", 0x05, nullptr},
      {"C:\\PIPE", 0x05, nullptr},
      {"C:\\AMB.TXT", 0x05, nullptr},
      {"C:\\LINKOUT.TXT", 0x05, nullptr},
      {"C:\\DANGLE.TXT", 0x05, nullptr},
      {"C:\\LOOP.TXT", 0x05, nullptr},
      {"C:\\OUTDIR\\OUTSIDE.TXT", 0x05, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, because earlier rows may have removed entries. A refused delete
    // must leave this list unchanged.
    auto before = tree.entries();
    auto r = dos->delete_file(c.name);
    EXPECT_EQ(r.error, c.code);
    if (c.gone != nullptr) {
      EXPECT_FALSE(tree.exists(c.gone));
    } else {
      EXPECT_EQ(tree.entries(), before);
    }
  }
  // The targets of the deleted and the refused links must all still be there.
  EXPECT_TRUE(tree.exists("DATA.TXT"));
  EXPECT_TRUE(std::filesystem::exists(tree.base() / "outside.txt"));
  EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
}

TEST_F(NamesTest, IdentityFollowsEverySpellingToOneFile) {
  struct Case {
    const char* name;
    uint16_t code;
    const char* same_file;
  };
  const Case cases[] = {
      {"C:\\EMPTY.TXT", kOk, "empty.txt"}, {"C:/EMPTY.TXT", kOk, "empty.txt"},
      {"C:\\LINKIN.TXT", kOk, "empty.txt"}, {"C:\\LINKDIR\\INNER.TXT", kOk, "sub/inner.txt"},
      {"C:\\NUL", kOk, nullptr},           {"C:\\MISSING", 0x02, nullptr},
      {"C:\\NODIR\\X", 0x03, nullptr},      {"C:\\AMB.TXT", 0x05, nullptr},
      {"C:\\LINKOUT.TXT", 0x05, nullptr},   {"C:\\SUB", 0x05, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dos->file_identity(c.name);
    EXPECT_EQ(r.error, c.code);
    // The device row succeeds too but has no host file to compare with, so devices are compared
    // with each other below.
    if (r.ok() && c.same_file != nullptr) {
      EXPECT_EQ(r.value, tree.identity(c.same_file));
    }
  }
  // An extension does not make another device, so both spellings share one identity, while NUL and
  // CON differ.
  EXPECT_EQ(dos->file_identity("C:\\NUL").value, dos->file_identity("C:\\NUL.TXT").value);
  EXPECT_NE(dos->file_identity("C:\\NUL").value, dos->file_identity("C:\\CON").value);
  auto h = dos->open("C:\\LINKIN.TXT", 0);
  ASSERT_TRUE(h.ok());
  // An identity taken from a handle and one taken from a name must be comparable, here even with
  // the handle opened through a link.
  EXPECT_EQ(dos->handle_identity(h.value).value, dos->file_identity("C:\\EMPTY.TXT").value);
  // No handle with this number was opened, so the answer is 0x06, invalid handle.
  EXPECT_EQ(dos->handle_identity(200).error, 0x06);
}

TEST(NamesWithoutLinks, LinksAreNotFollowedAtAll) {
  TempTree tree;
  tree.file("real.txt", "real");
  tree.link("link.txt", "real.txt");
  tree.dir("sub");
  tree.link("ldir", "sub");
  // With following turned off, even links that stay inside the root are refused, both as the last
  // part of a name and as a directory on the way.
  auto dos = tree.make({}, "", {}, /*follow_links=*/false);
  EXPECT_EQ(dos->open("C:\\LINK.TXT", 0).error, 0x05);
  // There is no X in sub. The answer 0x05 instead of 0x02 shows that the walk stops at the link.
  EXPECT_EQ(dos->open("C:\\LDIR\\X", 0).error, 0x05);
  EXPECT_EQ(dos->create("C:\\LINK.TXT", 0).error, 0x05);
  EXPECT_EQ(dos->delete_file("C:\\LINK.TXT").error, 0x05);
  EXPECT_TRUE(dos->open("C:\\REAL.TXT", 0).ok());
}

TEST(NamesLongHostNames, LongNamesAndTheirCollisions) {
  TempTree tree;
  tree.file("verylongname1", "1");
  tree.file("VeryLongName2", "2");
  tree.file("abcdefghijklmnop.x", "no DOS name: second period");
  // Cut after eight characters, this becomes ABCDEFGH.XYZ, the same DOS name as the file below.
  // That one is the exact lower-case spelling, so rule 2 picks it and the name is not ambiguous.
  tree.file("abcdefghxyz", "A");
  tree.file("abcdefgh.xyz", "B");  // rule 2 for ABCDEFGH.XYZ
  auto dos = tree.make();
  auto one = dos->open("C:\\VERYLONG.NAM", 0);  // both long names end up here: ambiguous
  EXPECT_EQ(one.error, 0x05);
  auto b = dos->open("C:\\ABCDEFGH.XYZ", 0);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(dos->handle_identity(b.value).value, tree.identity("abcdefgh.xyz"));
  SearchArea area;
  ASSERT_TRUE(dos->find_first("C:\\*.*", 0, area).ok());
  std::vector<std::string> found{area.name.data()};
  while (dos->find_next(area).ok()) found.emplace_back(area.name.data());
  // Each shared DOS name is listed once, even VERYLONG.NAM, which cannot be opened. The name with
  // the second period is left out.
  EXPECT_EQ(found, (std::vector<std::string>{"ABCDEFGH.XYZ", "VERYLONG.NAM"}));
}

}  // namespace
}  // namespace kormix::platform

namespace kormix::platform {
namespace {

// FIFOs, sockets and device nodes are system entries: never matched, never
// opened, never deleted.
TEST(SystemEntries, AreNeitherOpenedNorDeletedNorFound) {
  TempTree tree;
  // Holds only the entries that this host really let the test make, so one that could not be made
  // is not tested and does not fail the test.
  std::vector<std::string> names;
  tree.fifo("fifo");
  names.push_back("FIFO");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::string path = (tree / "sock").string();
  // A socket address has room for a short path only, and the copy below needs one more byte for
  // the closing NUL.
  if (sock >= 0 && path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // It is the bind that creates the directory entry, so the name counts only once it succeeds.
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) names.push_back("SOCK");
  }
  // Making device nodes usually needs privileges. Without them the call fails and the name is
  // simply not added.
  if (mknod((tree / "chardev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) names.push_back("CHARDEV");
  if (mknod((tree / "blockdev").c_str(), S_IFBLK | 0666, makedev(7, 0)) == 0) names.push_back("BLOCKDEV");
  auto dos = tree.make();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (uint8_t access : {0, 1, 2}) EXPECT_EQ(dos->open("C:\\" + name, access).error, 0x05);
    EXPECT_EQ(dos->create("C:\\" + name, 0).error, 0x05);
    EXPECT_EQ(dos->delete_file("C:\\" + name).error, 0x05);
    SearchArea area;
    // The mask asks for hidden, system and directory entries as well, so the entry is left out for
    // its type and not for its attributes.
    EXPECT_EQ(dos->find_first("C:\\" + name, 0x16, area).error, 0x12);
    EXPECT_EQ(dos->file_identity("C:\\" + name).error, 0x05);
  }
  SearchArea area;
  EXPECT_EQ(dos->find_first("C:\\*.*", 0x16, area).error, 0x12);
  // The count shows that no refused delete removed an entry and no refused create added one.
  EXPECT_EQ(tree.entries().size(), names.size());
  // The socket stays open until the checks are done.
  if (sock >= 0) ::close(sock);
}

}  // namespace
}  // namespace kormix::platform
