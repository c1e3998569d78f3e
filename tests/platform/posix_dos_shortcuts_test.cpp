// What the layer answers from what it already knows (a directory index it
// has built, the size a handle knows, the descriptor of a file it has just
// closed) must be what asking the disk would answer: the spelling rules keep
// their order when others change the directory, a seek to the end sees this
// process's own writes, and a delete after a close removes the file closed,
// unchanged, or nothing. (A find and an identity right after the close are
// answered as the file was closed, as if the close came a moment later.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// A directory whose names keep missing rule 1 gets an index halfway through
// a run of the layer's own deletes; what others change after that must show
// as it would without one.
TEST(Shortcuts, AnIndexBuiltAmidOwnDeletesFollowsOthersChanges) {
  TempTree tree;
  for (int i = 0; i < 20; ++i) tree.file("a" + std::to_string(10 + i) + ".txt", "lower");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto dos = tree.make();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(dos->delete_file("C:\\A" + std::to_string(10 + i) + ".TXT").ok()) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  tree.file("A25.TXT", "exact");
  tree.file("a30.txt", "new");
  ASSERT_EQ(unlink((tree / "a26.txt").c_str()), 0);
  struct Probe {
    const char* name;
    const char* reached;
    uint16_t error;
  };
  const Probe probes[] = {{"C:\\A25.TXT", "exact", 0}, {"C:\\A30.TXT", "new", 0},
                          {"C:\\A26.TXT", "", 2},       {"C:\\A27.TXT", "lower", 0},
                          {"C:\\A12.TXT", "", 2}};
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    auto h = dos->open(p.name, 0);
    EXPECT_EQ(h.ok() ? 0 : h.error, p.error);
    if (!h.ok()) continue;
    EXPECT_EQ(read_all(*dos, h.value), p.reached);
    EXPECT_TRUE(dos->close(h.value).ok());
  }
  EXPECT_TRUE(dos->delete_file("C:\\A25.TXT").ok());
  EXPECT_FALSE(tree.exists("A25.TXT"));
  EXPECT_TRUE(tree.exists("a25.txt"));
}

// Deletes of names the host spells exactly need no index, and the layer
// lets an index go rather than keep it up for them; what others change in
// the directory meanwhile must show all the same.
TEST(Shortcuts, AnIndexLetGoUnderExactDeletesFollowsOthersChanges) {
  TempTree tree;
  tree.file("Mixed.Lst", "mixed");
  tree.file("Gone.Txt", "gone");
  for (int i = 0; i < 4; ++i) tree.file("E" + std::to_string(i) + ".TXT");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto dos = tree.make();
  auto list = dos->open("C:\\MIXED.LST", 0);
  ASSERT_TRUE(list.ok());
  ASSERT_TRUE(dos->close(list.value).ok());
  for (int i = 0; i < 4; ++i) {
    const std::string name = "C:\\E" + std::to_string(i) + ".TXT";
    auto h = dos->open(name, 2);
    ASSERT_TRUE(h.ok()) << i;
    ASSERT_TRUE(dos->close(h.value).ok());
    ASSERT_TRUE(dos->delete_file(name).ok()) << i;
    if (i == 1) {
      tree.file("New.Txt", "new");
      ASSERT_EQ(unlink((tree / "Gone.Txt").c_str()), 0);
    }
  }
  auto made = dos->open("C:\\NEW.TXT", 0);
  ASSERT_TRUE(made.ok()) << made.error;
  EXPECT_EQ(read_all(*dos, made.value), "new");
  EXPECT_TRUE(dos->close(made.value).ok());
  EXPECT_EQ(dos->open("C:\\GONE.TXT", 0).error, 2);
  SearchArea area{};
  ASSERT_TRUE(dos->find_first("C:\\*.TXT", 0, area).ok());
  EXPECT_STREQ(area.name.data(), "NEW.TXT");
  EXPECT_EQ(dos->find_next(area).error, 0x12);
}

// Descriptors of files (not directories) this process holds.
int file_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    struct stat st {};
    if (e->d_name[0] != '.' && fstat(atoi(e->d_name), &st) == 0 && !S_ISDIR(st.st_mode)) ++n;
  }
  closedir(d);
  return n - 1;  // the one opendir holds
}

// The layer on a root with the empty file e.txt, whose directory has its
// index (a lookup by rule 3 built it) and is settled in the kernel's clock.
std::unique_ptr<DosServices> with_indexed_empty_file(TempTree& tree, const std::string& host_name = "e.txt") {
  tree.file("Mixed.Lst", "x");
  tree.file(host_name);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto dos = tree.make();
  auto list = dos->open("C:\\MIXED.LST", 0);
  if (!list.ok() || !dos->close(list.value).ok()) return nullptr;
  return dos;
}

// A change behind the layer's back to a listed empty file, and what the
// layer then answers for its name.
struct ClosedEmptyCase {
  const char* host;  // the host's spelling of E.TXT
  const char* what;
  std::function<void(TempTree&)> change;  // after the close (or the find)
  uint16_t delete_error;
  uint16_t extended;
  std::vector<std::string> left;  // host files named E.TXT / e.txt afterwards
  // After open and close, when the change made the name another file or
  // changed the file: the delete is refused as for a file in use.
  bool refused_after_close = false;
};

// Which of the two host spellings of E.TXT the tree holds.
std::vector<std::string> spellings_of_e(TempTree& tree) {
  std::vector<std::string> present;
  for (const char* name : {"E.TXT", "e.txt"}) {
    if (tree.exists(name)) present.push_back(name);
  }
  return present;
}

// The find right after a close, and the identity after it, answer the
// file as it was closed; the attribute is read from the file itself.
void expect_answers_as_closed(DosServices& dos, const struct stat& closed) {
  SearchArea area{};
  auto found = dos.find_first("C:\\E.TXT", 0, area);
  ASSERT_TRUE(found.ok()) << found.error;
  EXPECT_EQ(area.size, 0u);
  EXPECT_EQ(area.attribute, attribute::kArchive);
  auto identity = dos.file_identity("C:\\E.TXT");
  ASSERT_TRUE(identity.ok()) << identity.error;
  EXPECT_EQ(identity.value.inode, static_cast<uint64_t>(closed.st_ino));
}

// The program's ways with a listed empty file: open, close, then find and
// delete it by name; or (a recorded name) find and delete it. Whatever
// happens to the name after the close or the find, a delete must remove the
// very file that was closed, unchanged, or nothing; after a find alone (the
// recorded deletion, which deletes whatever the name holds) it meets the
// name as it is now. A file the host spells as its DOS name stands for the
// name whatever else the directory holds: the delete looks at the name (and
// a find of it looks at the name too, keeping nothing).
TEST(Shortcuts, AFileClosedEmptyIsFoundAndDeletedAsItIsNow) {
  using Case = ClosedEmptyCase;
  const Case cases[] = {
      {"e.txt", "nothing", [](TempTree&) {}, 0, 0, {}},
      {"e.txt", "another file renamed over it",
       [](TempTree& t) {
         t.file("other.txt", "abc");
         ASSERT_EQ(rename((t / "other.txt").c_str(), (t / "e.txt").c_str()), 0);
       },
       0, 0, {}, true},
      {"e.txt", "written to", [](TempTree& t) { t.file("e.txt", "xy"); }, 0, 0, {}, true},
      {"e.txt", "made read-only", [](TempTree& t) { chmod((t / "e.txt").c_str(), 0444); }, 5, 5, {"e.txt"}},
      {"e.txt", "the exact spelling made", [](TempTree& t) { t.file("E.TXT", "zzzz"); }, 0, 0, {"e.txt"}, true},
      {"e.txt", "removed", [](TempTree& t) { ASSERT_EQ(unlink((t / "e.txt").c_str()), 0); }, 2, 2, {}},
      {"e.txt", "replaced by a directory",
       [](TempTree& t) {
         ASSERT_EQ(unlink((t / "e.txt").c_str()), 0);
         t.dir("e.txt");
       },
       5, 5, {"e.txt"}},
      {"E.TXT", "nothing", [](TempTree&) {}, 0, 0, {}},
      {"E.TXT", "another file renamed over it",
       [](TempTree& t) {
         t.file("other.txt", "abc");
         ASSERT_EQ(rename((t / "other.txt").c_str(), (t / "E.TXT").c_str()), 0);
       },
       5, 0x20, {"E.TXT"}},
      {"E.TXT", "written to", [](TempTree& t) { t.file("E.TXT", "xy"); }, 5, 0x20, {"E.TXT"}},
      {"E.TXT", "made read-only", [](TempTree& t) { chmod((t / "E.TXT").c_str(), 0444); }, 5, 5, {"E.TXT"}},
      {"E.TXT", "removed", [](TempTree& t) { ASSERT_EQ(unlink((t / "E.TXT").c_str()), 0); }, 2, 2, {}},
      {"E.TXT", "removed, a lower-case spelling made",
       [](TempTree& t) {
         ASSERT_EQ(unlink((t / "E.TXT").c_str()), 0);
         t.file("e.txt", "low");
       },
       5, 0x20, {"e.txt"}},
      {"E.TXT", "replaced by a directory",
       [](TempTree& t) {
         ASSERT_EQ(unlink((t / "E.TXT").c_str()), 0);
         t.dir("E.TXT");
       },
       5, 5, {"E.TXT"}},
  };
  for (const Case& c : cases) {
    const bool exact = std::string(c.host) == "E.TXT";
    for (bool via_open : {true, false}) {
      if (exact && !via_open) continue;
      SCOPED_TRACE(std::string(c.host) + (via_open ? ": open, close; " : ": find; ") + c.what);
      TempTree tree;
      auto dos = with_indexed_empty_file(tree, c.host);
      ASSERT_TRUE(dos);
      struct stat closed {};
      ASSERT_EQ(stat((tree / c.host).c_str(), &closed), 0);
      const int before = file_descriptors();
      SearchArea area{};
      if (via_open) {
        auto h = dos->open("C:\\E.TXT", 2);
        ASSERT_TRUE(h.ok());
        ASSERT_EQ(dos->seek(h.value, 0, SeekMethod::FromEnd).value, 0u);
        ASSERT_TRUE(dos->close(h.value).ok());
      } else {
        ASSERT_TRUE(dos->find_first("C:\\E.TXT", 0, area).ok());
      }
      // The kept file under test: the layer holds a descriptor of it.
      EXPECT_EQ(file_descriptors(), before + 1);
      c.change(tree);
      if (via_open) {
        expect_answers_as_closed(*dos, closed);
      } else {
        auto identity = dos->file_identity("C:\\E.TXT");
        ASSERT_TRUE(identity.ok());
        EXPECT_EQ(identity.value.inode, static_cast<uint64_t>(closed.st_ino));
      }
      const std::vector<std::string> present = spellings_of_e(tree);
      auto deleted = dos->delete_file("C:\\E.TXT");
      const bool refused = via_open && c.refused_after_close;
      EXPECT_EQ(deleted.ok() ? 0 : deleted.error, refused ? 5 : c.delete_error);
      if (!deleted.ok()) {
        EXPECT_EQ(dos->extended_error(), refused ? dos_error::kSharingViolation : c.extended);
      }
      EXPECT_EQ(spellings_of_e(tree), refused ? present : c.left);
      // Nothing of the file stays open once its delete has answered.
      EXPECT_EQ(file_descriptors(), before);
    }
  }
}

// The identity asked right after a find is the one the find saw (the
// cleanup compares it with its open files before the delete, which looks at
// the name itself); after any other service between, the name is looked at.
TEST(Shortcuts, AnIdentityRightAfterAFindIsThatOfTheFileFound) {
  struct Case {
    const char* what;
    const char* pattern;
    std::function<void(DosServices&)> between;
    bool as_found;
  };
  const Case cases[] = {
      {"the name", "C:\\A.TXT", [](DosServices&) {}, true},
      {"a pattern", "C:\\A.T?T", [](DosServices&) {}, true},
      {"another service between", "C:\\A.TXT", [](DosServices& d) { (void)d.current_drive(); }, false},
      {"an identity between", "C:\\A.TXT", [](DosServices& d) { (void)d.file_identity("C:\\B.TXT"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.file("A.TXT", "a");
    tree.file("B.TXT", "b");
    tree.file("new.txt", "new");
    auto dos = tree.make();
    struct stat found {}, now {};
    ASSERT_EQ(stat((tree / "A.TXT").c_str(), &found), 0);
    SearchArea area{};
    ASSERT_TRUE(dos->find_first(c.pattern, 0, area).ok());
    ASSERT_STREQ(area.name.data(), "A.TXT");
    ASSERT_EQ(rename((tree / "new.txt").c_str(), (tree / "A.TXT").c_str()), 0);
    ASSERT_EQ(stat((tree / "A.TXT").c_str(), &now), 0);
    c.between(*dos);
    auto identity = dos->file_identity("C:\\A.TXT");
    ASSERT_TRUE(identity.ok()) << identity.error;
    EXPECT_EQ(identity.value.inode, static_cast<uint64_t>((c.as_found ? found : now).st_ino));
    // The identity of the name as it is now, once more, and its delete.
    EXPECT_EQ(dos->file_identity("C:\\A.TXT").value.inode, static_cast<uint64_t>(now.st_ino));
    ASSERT_TRUE(dos->delete_file("C:\\A.TXT").ok());
    EXPECT_FALSE(tree.exists("A.TXT"));
  }
}

// Whether another open file description (another kormix process, to the
// kernel) can take a write lock on the file of path now.
bool other_can_lock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  const bool locked = fcntl(fd, F_OFD_SETLK, &lock) == 0;
  ::close(fd);
  return locked;
}

// Every service enters through the kept file: the descriptor kept after a
// writer's close of an empty file (with its lock) or after a find stays only
// across the find, the identity and the delete of that same name (the
// delete lets it go once done) and the services that touch no file; any
// other request lets both go at once, even one that fails.
TEST(Shortcuts, EveryServiceLetsTheKeptFileGoUnlessItMayUseIt) {
  constexpr Handle kNoHandle = 99;
  struct Request {
    Service service;
    const char* what;
    std::function<void(DosServices&, SearchArea&)> call;
    bool keeps;
  };
  const Request requests[] = {
      {Service::Open, "open", [](DosServices& d, SearchArea&) { (void)d.open("C:\\NO\\NONE.TXT", 0); }, false},
      {Service::Create, "create", [](DosServices& d, SearchArea&) { (void)d.create("C:\\NO\\NEW.TXT", 0); }, false},
      {Service::Close, "close", [](DosServices& d, SearchArea&) { (void)d.close(kNoHandle); }, false},
      {Service::Read, "read", [](DosServices& d, SearchArea&) { uint8_t b; (void)d.read(kNoHandle, &b, 1); }, false},
      {Service::Write, "write",
       [](DosServices& d, SearchArea&) { uint8_t b = 0; (void)d.write(kNoHandle, &b, 1); }, false},
      {Service::Seek, "seek", [](DosServices& d, SearchArea&) { (void)d.seek(kNoHandle, 0, SeekMethod::FromStart); },
       false},
      {Service::DeviceInformation, "device information",
       [](DosServices& d, SearchArea&) { (void)d.device_information(kNoHandle); }, false},
      {Service::SetDeviceInformation, "set device information",
       [](DosServices& d, SearchArea&) { (void)d.set_device_information(kNoHandle, 0); }, false},
      {Service::DeleteFile, "its delete", [](DosServices& d, SearchArea&) { (void)d.delete_file("C:\\E.TXT"); },
       false},
      {Service::DeleteFile, "the delete of another name",
       [](DosServices& d, SearchArea&) { (void)d.delete_file("C:\\NONE.TXT"); }, false},
      {Service::FindFirst, "its find", [](DosServices& d, SearchArea& a) { (void)d.find_first("C:\\E.TXT", 0, a); },
       true},
      {Service::FindFirst, "the find of another name",
       [](DosServices& d, SearchArea& a) { (void)d.find_first("C:\\NONE.TXT", 0, a); }, false},
      {Service::FindFirst, "the find of a device",
       [](DosServices& d, SearchArea& a) { (void)d.find_first("C:\\NUL", 0, a); }, false},
      {Service::FindFirst, "a find with wildcards",
       [](DosServices& d, SearchArea& a) { (void)d.find_first("C:\\*.LST", 0, a); }, false},
      {Service::FindNext, "find next", [](DosServices& d, SearchArea& a) { (void)d.find_next(a); }, true},
      {Service::FileIdentity, "its identity",
       [](DosServices& d, SearchArea&) { (void)d.file_identity("C:\\E.TXT"); }, true},
      {Service::FileIdentity, "the identity of another name",
       [](DosServices& d, SearchArea&) { (void)d.file_identity("C:\\MIXED.LST"); }, false},
      {Service::FileIdentity, "the identity of a missing name",
       [](DosServices& d, SearchArea&) { (void)d.file_identity("C:\\NONE.TXT"); }, false},
      {Service::HandleIdentity, "handle identity",
       [](DosServices& d, SearchArea&) { (void)d.handle_identity(kNoHandle); }, false},
      {Service::CurrentDrive, "current drive", [](DosServices& d, SearchArea&) { (void)d.current_drive(); }, true},
      {Service::CurrentDirectory, "current directory",
       [](DosServices& d, SearchArea&) { (void)d.current_directory(0); }, true},
      {Service::ExtendedError, "extended error", [](DosServices& d, SearchArea&) { (void)d.extended_error(); }, true},
      {Service::Version, "version", [](DosServices& d, SearchArea&) { (void)d.version(); }, true},
      {Service::DirectConsoleOutput, "console output",
       [](DosServices& d, SearchArea&) { d.direct_console_output('x'); }, true},
      {Service::FlushAndReadKey, "read a key", [](DosServices& d, SearchArea&) { (void)d.flush_and_read_key(); },
       false},
      {Service::BreakChecking, "break checking", [](DosServices& d, SearchArea&) { (void)d.break_checking(); }, true},
      {Service::SetBreakChecking, "set break checking",
       [](DosServices& d, SearchArea&) { d.set_break_checking(false); }, false},
      {Service::DiskReset, "disk reset", [](DosServices& d, SearchArea&) { d.disk_reset(); }, false},
      {Service::CriticalErrorHandler, "critical error handler",
       [](DosServices& d, SearchArea&) { (void)d.critical_error_handler(); }, true},
      {Service::SetCriticalErrorHandler, "set critical error handler",
       [](DosServices& d, SearchArea&) { d.set_critical_error_handler(nullptr); }, false},
      {Service::CommandTail, "command tail", [](DosServices& d, SearchArea&) { (void)d.command_tail(); }, true},
      {Service::Environment, "environment", [](DosServices& d, SearchArea&) { (void)d.environment(); }, true},
      {Service::PendingTermination, "pending termination",
       [](DosServices& d, SearchArea&) { (void)d.pending_termination(); }, true},
  };
  // Every service is walked; terminate_process alone is not, as it ends the
  // process, and the descriptor and the lock with it.
  std::array<bool, static_cast<std::size_t>(Service::Count)> walked{};
  walked[static_cast<std::size_t>(Service::TerminateProcess)] = true;
  for (const Request& r : requests) walked[static_cast<std::size_t>(r.service)] = true;
  for (std::size_t s = 0; s < walked.size(); ++s) EXPECT_TRUE(walked[s]) << "no request of service " << s;

  for (bool after_close : {true, false}) {
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(after_close ? "closed empty; " : "found; ") + r.what);
      TempTree tree;
      auto dos = with_indexed_empty_file(tree);
      ASSERT_TRUE(dos);
      // Held open on the side, so that the inode can be asked about after an unlink.
      int side = ::open((tree / "e.txt").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(side, 0);
      const std::string side_path = "/proc/self/fd/" + std::to_string(side);
      const int before = file_descriptors();
      if (after_close) {
        auto h = dos->open("C:\\E.TXT", 2);
        ASSERT_TRUE(h.ok());
        ASSERT_TRUE(dos->close(h.value).ok());
      }
      SearchArea area{};
      ASSERT_TRUE(dos->find_first("C:\\E.TXT", 0, area).ok());
      ASSERT_EQ(file_descriptors(), before + 1);
      ASSERT_EQ(other_can_lock(side_path), !after_close);
      r.call(*dos, area);
      EXPECT_EQ(file_descriptors(), r.keeps ? before + 1 : before);
      EXPECT_EQ(other_can_lock(side_path), !(after_close && r.keeps));
      ::close(side);
    }
  }
}

// A reader's close keeps a read lock, which others may share: a lock that
// someone else takes after the close refuses the delete. Attributes set
// after the close are the ones find sees.
TEST(Shortcuts, AFileClosedEmptyStillMeetsOthersLocksAndAttributes) {
  TempTree tree;
  tree.file("Mixed.Lst", "x");
  tree.file("e.txt");
  tree.file("h.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto dos = tree.make();
  auto list = dos->open("C:\\MIXED.LST", 0);
  ASSERT_TRUE(list.ok());
  ASSERT_TRUE(dos->close(list.value).ok());
  auto h = dos->open("C:\\E.TXT", 0);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(dos->close(h.value).ok());
  // Another open file description behaves as another kormix process.
  int other = ::open((tree / "e.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);
  auto refused = dos->delete_file("C:\\E.TXT");
  EXPECT_EQ(refused.error, 5);
  EXPECT_EQ(dos->extended_error(), 0x20);
  EXPECT_TRUE(tree.exists("e.txt"));
  ::close(other);

  if (!tree.dos_attrib("h.txt", "0x2")) GTEST_SKIP() << "the file system refuses user extended attributes";
  h = dos->open("C:\\H.TXT", 0);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(dos->close(h.value).ok());
  SearchArea area{};
  EXPECT_EQ(dos->find_first("C:\\H.TXT", 0, area).error, 0x12);
  h = dos->open("C:\\E.TXT", 0);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(dos->close(h.value).ok());
  ASSERT_TRUE(tree.dos_attrib("e.txt", "0x2"));
  EXPECT_EQ(dos->find_first("C:\\E.TXT", 0, area).error, 0x12);
  ASSERT_TRUE(dos->find_first("C:\\E.TXT", attribute::kHidden, area).ok());
  EXPECT_EQ(area.attribute, attribute::kHidden);
}

// A writer's close of an empty file keeps its write lock while the program
// is still at that name (its find, its identity), so no other process can
// take the file between the length check and the unlink; the lock goes the
// moment anything else comes, and with every answer of the delete.
TEST(Shortcuts, AFileClosedEmptyKeepsItsLockOnlyUntilItsNameIsLeft) {
  struct Case {
    const char* what;
    std::function<void(DosServices&, TempTree&)> call;
    bool keeps;
  };
  SearchArea area{};
  std::string host;  // the host's spelling of E.TXT
  const Case cases[] = {
      {"its find", [&](DosServices& d, TempTree&) { (void)d.find_first("C:\\E.TXT", 0, area); }, true},
      {"its identity", [](DosServices& d, TempTree&) { (void)d.file_identity("C:\\E.TXT"); }, true},
      {"its delete", [](DosServices& d, TempTree&) { EXPECT_TRUE(d.delete_file("C:\\E.TXT").ok()); }, false},
      {"its delete refused",
       [&](DosServices& d, TempTree& t) {
         ASSERT_EQ(chmod((t / host).c_str(), 0444), 0);
         EXPECT_EQ(d.delete_file("C:\\E.TXT").error, 5);
       },
       false},
      {"its delete failing on the host",
       [&](DosServices& d, TempTree& t) {
         ASSERT_EQ(unlink((t / host).c_str()), 0);
         EXPECT_EQ(d.delete_file("C:\\E.TXT").error, 2);
       },
       false},
      {"the delete of another name",
       [](DosServices& d, TempTree&) { EXPECT_EQ(d.delete_file("C:\\NONE.TXT").error, 2); }, false},
      {"a failed open", [](DosServices& d, TempTree&) { EXPECT_FALSE(d.open("C:\\NONE.TXT", 0).ok()); }, false},
      {"a console setting", [](DosServices& d, TempTree&) { d.set_break_checking(false); }, false},
      {"a find with wildcards", [&](DosServices& d, TempTree&) { (void)d.find_first("C:\\*.*", 0, area); }, false},
  };
  for (const char* spelling : {"e.txt", "E.TXT"}) {
    host = spelling;
    for (const Case& c : cases) {
      SCOPED_TRACE(host + ": " + c.what);
      TempTree tree;
      auto dos = with_indexed_empty_file(tree, host);
      ASSERT_TRUE(dos);
      auto h = dos->open("C:\\E.TXT", 2);
      ASSERT_TRUE(h.ok());
      ASSERT_TRUE(dos->close(h.value).ok());
      // Held open on the side, so that the inode can be asked about after an unlink.
      int side = ::open((tree / host).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(side, 0);
      EXPECT_FALSE(other_can_lock("/proc/self/fd/" + std::to_string(side)));
      c.call(*dos, tree);
      EXPECT_EQ(other_can_lock("/proc/self/fd/" + std::to_string(side)), !c.keeps);
      ::close(side);
    }
  }
}

// The look right before the unlink of the file closed last compares all
// that makes it that file, unchanged: the device with the inode (another
// file system's file may have the same inode), the size (a clock too coarse
// to show a write leaves the change time as it was) and the change time (a
// file that grew and was cut back has its size again). The host is made to
// answer a look that differs in one of them alone.
TEST(Shortcuts, TheLookBeforeAnUnlinkComparesDeviceInodeSizeAndChangeTime) {
  struct Changed : HostCallsWrapper {
    using HostCallsWrapper::HostCallsWrapper;
    int fstatat(int dir_fd, const char* path, struct stat* st, int flags) override {
      const int rc = HostCallsWrapper::fstatat(dir_fd, path, st, flags);
      if (rc == 0 && change && std::string(path) == name) change(*st);
      return rc;
    }
    std::string name;
    std::function<void(struct stat&)> change;
  };
  struct Case {
    const char* what;
    std::function<void(struct stat&)> change;
  };
  const Case cases[] = {
      {"another device's file with the same inode", [](struct stat& st) { st.st_dev ^= 1; }},
      {"the same change time, another size", [](struct stat& st) { st.st_size += 1; }},
      {"the same size, another change time",
       [](struct stat& st) { st.st_ctim.tv_nsec = (st.st_ctim.tv_nsec + 1) % 1000000000; }},
  };
  // The sweep's empty file, which the layer keeps from its close, and the
  // list of a recorded deletion, which it does not.
  const struct {
    const char* host_name;
    const char* dos_name;
    const char* bytes;
  } files[] = {{"E.TXT", "C:\\E.TXT", ""}, {"LIST.TXT", "C:\\LIST.TXT", "A.TXT\r\n"}};
  for (const auto& f : files) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.host_name) + ": " + c.what);
      TempTree tree;
      tree.file(f.host_name, f.bytes);
      Changed calls(posix_host_calls());
      calls.name = f.host_name;
      tree.host_calls = &calls;
      auto dos = tree.make();
      ASSERT_TRUE(dos);
      auto h = dos->open(f.dos_name, 0);
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(read_all(*dos, h.value), f.bytes);
      ASSERT_TRUE(dos->close(h.value).ok());
      calls.change = c.change;
      auto deleted = dos->delete_file(f.dos_name);
      EXPECT_FALSE(deleted.ok());
      EXPECT_EQ(deleted.error, dos_error::kAccessDenied);
      EXPECT_EQ(dos->extended_error(), dos_error::kSharingViolation);
      EXPECT_TRUE(tree.exists(f.host_name));
    }
  }
}

}  // namespace
}  // namespace kormix::platform
