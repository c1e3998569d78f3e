// However a list mixes its names, the layer's own creates and deletes never
// cost a directory scan: each directory is scanned once, and once more for
// each change someone else made in it. The scans are counted through the
// host-call double, with no timing at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix_dos.h"
#include "tests/platform/temp_tree.h"
#include "tests/support/faulty_host_calls.h"

namespace kormix::platform {
namespace {

using kormix::testing::FaultyHostCalls;
using kormix::testing::HostFunction;
using testing::TempTree;

// A listed name: the host file it has (none when missing), whether that
// file keeps a byte, and how the list spells it.
struct Listed {
  std::string host;  // below the root, '/' between components; "" when missing
  bool kept = false;
  std::string name;  // the DOS name of the list, '\' between components
};

// A change someone else makes before the list's step `before`, in the root.
struct Foreign {
  std::size_t before;
  std::string created;  // below the root
};

// The files a sweep's list or a /D list names, i numbered from 0.
std::string digits(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "%05d", i);
  return text;
}

enum class Spelling { Exact, Lower, Mixed, Missing };

Listed sweep_entry(const std::string& dir, int i, Spelling spelling, bool kept) {
  const std::string dos = "F" + digits(i) + ".TXT";
  const std::string prefix = dir.empty() ? "" : dir + "/";
  const std::string dos_prefix = dir.empty() ? "" : dir + "\\";
  switch (spelling) {
    case Spelling::Exact:
      return {prefix + dos, kept, dos_prefix + dos};
    case Spelling::Lower:
      return {prefix + "f" + digits(i) + ".txt", kept, dos_prefix + "f" + digits(i) + ".txt"};
    case Spelling::Mixed:
      return {prefix + "F" + digits(i) + ".Txt", kept, dos_prefix + dos};
    case Spelling::Missing:
      break;
  }
  return {"", false, dos_prefix + dos};
}

// The sweep of one name as the program makes it: open for reading and
// writing (a missing file is created), its length, the close, and for an
// empty file the search of its name and the delete of the match.
void sweep_one(DosServices& dos, const std::string& listed) {
  const std::string name = "C:\\" + listed;
  auto opened = dos.open(name, 2);
  if (!opened.ok()) {
    ASSERT_EQ(opened.error, dos_error::kFileNotFound) << name;
    opened = dos.create(name, 0);
  }
  ASSERT_TRUE(opened.ok()) << name << ": " << opened.error;
  auto length = dos.seek(opened.value, 0, SeekMethod::FromEnd);
  ASSERT_TRUE(length.ok());
  ASSERT_TRUE(dos.close(opened.value).ok());
  if (length.value != 0) return;
  SearchArea area;
  ASSERT_TRUE(dos.find_first(name, 0, area).ok()) << name;
  EXPECT_TRUE(dos.delete_file(name).ok()) << name;
}

// /D's handling of one recorded line: every match of the name or pattern
// deleted, in the order the search gives them.
void delete_matching(DosServices& dos, const std::string& recorded) {
  const std::string name = "C:\\" + recorded;
  const std::size_t cut = name.rfind('\\') + 1;
  SearchArea area;
  DosStatus found = dos.find_first(name, 0, area);
  ASSERT_TRUE(found.ok()) << name;
  const bool wildcard = recorded.find('?') != std::string::npos;
  while (found.ok()) {
    const std::string match = name.substr(0, cut) + area.name.data();
    EXPECT_TRUE(dos.delete_file(match).ok()) << match;
    if (!wildcard) break;
    found = dos.find_next(area);
  }
}

struct Case {
  const char* what;
  std::vector<Listed> list;
  bool recorded = false;  // a /D list: names and patterns, every host file deleted
  std::vector<Foreign> foreign;
};

// Each list starts, in each directory, with a name only the index can
// answer, so that the first scan comes in a later clock tick than any own
// change: an index built in the tick of an own change that the layer did not
// time (a delete in a directory that never needed an index until then) is
// not trusted, and is built again at its next use.
std::vector<Case> cases() {
  std::vector<Case> all;
  const int n = 90;
  auto sweep = [&](const char* what, auto spelling_of, std::vector<std::string> dirs = {""}) {
    Case c{what, {}, false, {}};
    for (int i = 0; i < n; ++i) {
      // The directories in turn, each meeting the mix from its start.
      const auto place = static_cast<std::size_t>(i) % dirs.size();
      auto [spelling, kept] = spelling_of(i / static_cast<int>(dirs.size()));
      c.list.push_back(sweep_entry(dirs[place], i, spelling, kept));
    }
    return c;
  };
  all.push_back(sweep("missing names alternating with exact ones", [](int i) {
    return std::pair{i % 2 ? Spelling::Exact : Spelling::Missing, false};
  }));
  all.push_back(sweep("names only the index finds alternating with exact ones", [](int i) {
    return std::pair{i % 2 ? Spelling::Exact : Spelling::Mixed, false};
  }));
  const auto interleaved = [](int i) {
    const Spelling spellings[] = {Spelling::Missing, Spelling::Exact, Spelling::Lower, Spelling::Mixed};
    return std::pair{spellings[i % 4], i % 3 == 1};
  };
  all.push_back(sweep("deleted, kept and missing names in every spelling", interleaved));
  all.push_back(sweep("the same over three subdirectories in turn", interleaved, {"ONE", "TWO", "THREE"}));
  Case foreign = sweep("the same while someone else creates files", interleaved);
  foreign.foreign = {{20, "Other.Txt"}, {55, "OTHER2.TXT"}};
  all.push_back(foreign);

  Case recorded{"/D: patterns and exact names in turn", {}, true, {}};
  for (int i = 0; i < n; ++i) {
    Listed entry = sweep_entry("", i, i % 3 == 2 ? Spelling::Mixed : Spelling::Exact, false);
    if (i % 2 == 0) entry.name = "F" + digits(i) + ".T?T";
    recorded.list.push_back(entry);
  }
  all.push_back(recorded);
  return all;
}

TEST(DirectoryScans, OwnChangesNeverCostAScanWhateverTheMixOfNames) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    std::set<std::string> directories{""};
    for (const Listed& entry : c.list) {
      if (entry.host.empty()) continue;
      tree.file(entry.host, entry.kept ? "x" : "");
      const std::size_t slash = entry.host.rfind('/');
      directories.insert(slash == std::string::npos ? "" : entry.host.substr(0, slash));
    }
    // A directory changed in the clock tick of its scan is not trusted: the
    // tick of the tree's making passes first, and that of each foreign change.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FaultyHostCalls calls;
    tree.host_calls = &calls;
    auto dos = tree.make();
    ASSERT_TRUE(dos);
    int foreign_changes = 0;
    for (std::size_t step = 0; step < c.list.size(); ++step) {
      for (const Foreign& change : c.foreign) {
        if (change.before != step) continue;
        tree.file(change.created);
        ++foreign_changes;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (c.recorded) {
        delete_matching(*dos, c.list[step].name);
      } else {
        sweep_one(*dos, c.list[step].name);
      }
      if (HasFatalFailure()) return;
    }

    std::map<std::string, int> scans;
    for (const kormix::testing::HostCall& call : calls.log()) {
      if (call.function == HostFunction::ReadDirectory) ++scans[call.path];
    }
    ASSERT_FALSE(scans.empty()) << "every case needs an index somewhere";
    EXPECT_LE(scans.size(), directories.size());
    // (Foreign changes are made only in a tree of one directory.)
    for (const auto& [path, count] : scans) EXPECT_LE(count, 1 + foreign_changes) << path;

    // And the answers are those of the disk: every empty or missing listed
    // file is gone (a missing one was created and deleted), every kept one stays.
    for (const Listed& entry : c.list) {
      if (entry.host.empty()) continue;
      EXPECT_EQ(tree.exists(entry.host), entry.kept) << entry.host;
    }
    for (const Foreign& change : c.foreign) EXPECT_TRUE(tree.exists(change.created)) << change.created;
  }
}

}  // namespace
}  // namespace kormix::platform

namespace kormix::platform {
namespace {

// A directory whose index only the record's create needed (the sweep of a
// tree spelled as listed) stops paying for the index's upkeep: after a short
// while its own deletes cost no look at the directory.
TEST(DirectoryScans, AnIndexNoAnswerUsesStopsCostingCallsAroundOwnChanges) {
  TempTree tree;
  const int n = 100;
  for (int i = 0; i < n; ++i) tree.file("F" + digits(i) + ".TXT");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  FaultyHostCalls calls;
  tree.host_calls = &calls;
  auto dos = tree.make();
  ASSERT_TRUE(dos);
  // A missing name needs the scan: no other entry may bear its DOS name.
  auto record = dos->create("C:\\RECORD.LST", 0);
  ASSERT_TRUE(record.ok());
  std::size_t halfway = 0;
  for (int i = 0; i < n; ++i) {
    if (i == n / 2) halfway = calls.log().size();
    sweep_one(*dos, "F" + digits(i) + ".TXT");
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(dos->close(record.value).ok());
  int scans = 0;
  int looks_at_directory = 0;
  for (std::size_t i = 0; i < calls.log().size(); ++i) {
    const kormix::testing::HostCall& call = calls.log()[i];
    if (call.function == HostFunction::ReadDirectory) ++scans;
    if (i >= halfway && call.function == HostFunction::Fstat && call.path == tree.root().string()) {
      ++looks_at_directory;
    }
  }
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(looks_at_directory, 0);
  EXPECT_EQ(tree.entries(), std::vector<std::string>{"record.lst"});
}

// Someone else's change between the kept file's last look and its unlink
// is not hidden: the index that chose the file is not kept across the
// delete as if the directory were unchanged, and a name that only the new
// entry answers is found.
TEST(DirectoryScans, AChangeRightBeforeAKeptFilesUnlinkIsSeen) {
  TempTree tree;
  tree.file("f00001.txt");
  tree.file("Mixed.Lst", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  FaultyHostCalls calls;
  tree.host_calls = &calls;
  auto dos = tree.make();
  ASSERT_TRUE(dos);
  auto mixed = dos->open("C:\\MIXED.LST", 0);  // gives the directory its index
  ASSERT_TRUE(mixed.ok());
  ASSERT_TRUE(dos->close(mixed.value).ok());
  // Chosen by the current index and closed empty: kept for its delete.
  auto listed = dos->open("C:\\F00001.TXT", 2);
  ASSERT_TRUE(listed.ok());
  ASSERT_TRUE(dos->close(listed.value).ok());
  SearchArea area;
  ASSERT_TRUE(dos->find_first("C:\\F00001.TXT", 0, area).ok());
  calls.before(HostFunction::Fstatat, "f00001.txt", [&] { tree.file("Other.Txt"); });
  EXPECT_TRUE(dos->delete_file("C:\\F00001.TXT").ok());
  EXPECT_FALSE(tree.exists("f00001.txt"));
  auto other = dos->open("C:\\OTHER.TXT", 0);
  EXPECT_TRUE(other.ok()) << other.error;
}

}  // namespace
}  // namespace kormix::platform
