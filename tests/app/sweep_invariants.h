// What must hold after any run of the program, however it ended: the
// promises that the fail-at-every-call sweeps check after each run, from
// the files on disk before and after it, its report lines and the deletions
// the layer below saw. Whatever makes the faults (the DOS double, or host
// calls under the real layer) can check its runs with these.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/files/file_names.h"

namespace kormix::app::sweep {

namespace fs = std::filesystem;

// A fixture with a scratch tree for runs of the program. Thousands of trees
// are made and removed: on a memory file system where there is one, since
// a journalling disk makes that slow.
class ScratchTreeTest : public ::testing::Test {
 protected:
  fs::path root;

  void SetUp() override {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                       : fs::temp_directory_path();
    std::string pattern = (base / "kormix-tree.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void write(const std::string& name, const std::string& bytes, bool read_only = false) const {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary) << bytes;
    if (read_only) chmod((root / name).c_str(), 0444);
  }
  void start_over() {
    TearDown();
    fs::create_directories(root);
  }
};

// What an entry of a file tree holds, to compare before and after a run.
struct EntryState {
  char type = '?';  // 'f' file, 'd' directory, 'l' link
  ino_t inode = 0;
  mode_t mode = 0;
  std::string bytes;
  friend bool operator==(const EntryState&, const EntryState&) = default;
};
using Tree = std::map<std::string, EntryState>;

inline Tree snapshot(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(lstat(it->path().c_str(), &st), 0);
    EntryState e;
    e.inode = st.st_ino;
    e.mode = st.st_mode;
    if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
    } else if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      e.bytes = bytes.str();
    }
    tree[fs::relative(it->path(), root).string()] = e;
  }
  return tree;
}

// The descriptors this process holds; without directories unless asked: the
// layer keeps descriptors of the directories it has resolved, but no file
// handle may outlive the run.
inline int open_descriptors(bool with_directories = false) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (fstat(atoi(e->d_name), &st) != 0) continue;
    if (with_directories || !S_ISDIR(st.st_mode)) ++n;
  }
  closedir(d);
  return n;
}

// The report lines of a run's output, and what is left once they are taken out.
struct Reports {
  std::vector<std::string> messages;
  std::vector<std::string> addresses;
  std::string rest;
};

inline Reports split_reports(const std::string& output) {
  static const std::regex kReportLine(
      "\r\n([^\r\n]+) in module KORMIX1  at address ([0-9A-F]{4}:[0-9A-F]{4})\r\n");
  Reports r;
  auto from = output.cbegin();
  std::smatch m;
  while (std::regex_search(from, output.cend(), m, kReportLine, std::regex_constants::match_continuous)) {
    r.messages.push_back(m[1]);
    r.addresses.push_back(m[2]);
    from = m[0].second;
  }
  r.rest.assign(from, output.cend());
  return r;
}

// Every message the services of this program can raise.
inline const std::set<std::string> kMessages = {
    "Illegal function call", "Out of memory",     "Out of string space", "String formula too complex",
    "Device timeout",        "Device fault",      "Out of paper",        "Bad file name or number",
    "File not found",        "Bad file mode",     "File already open",   "Device I/O error",
    "Disk full",             "Input past end of file", "Bad record number", "Bad file name",
    "Too many files",        "Device unavailable", "Permission denied",  "Disk not ready",
    "Disk-media error",      "Path/File access error", "Path not found",
};

// The output of a run whose standard handles are redirected: nothing but
// report lines (no prompt), at most `most` of them, each with a message of
// the program's and all at the address of the one failure that ended the run.
inline void check_report_lines(const Reports& r, std::size_t most) {
  EXPECT_EQ(r.rest, "") << "output beyond report lines";
  EXPECT_LE(r.messages.size(), most);
  for (const auto& m : r.messages) EXPECT_TRUE(kMessages.count(m)) << "unexpected message " << m;
  for (const auto& a : r.addresses) EXPECT_EQ(a, r.addresses.front()) << "reports of one failure differ";
}

// A line of Files.lst, the host file it reaches and how the fixture makes it.
struct Listed {
  std::string line;
  std::string host;
  enum State { Empty, Data, Missing, ReadOnlyEmpty, ReadOnlyData } state;
};

// What a run of the sweep did.
struct SweepRun {
  Tree before;
  Tree after;
  // The names the layer below deleted, in order (canonical, as the program
  // passed them).
  std::vector<std::string> deleted;
  // Whether a write failed (an error, a short count, a critical error).
  bool write_failed = false;
  bool reported = false;
  // Whether the record must end in a whole line: false when the faults
  // could fail the cut back to it as well.
  bool whole_lines = true;
};

// The canonical name of a listed line on drive C: at its root.
inline std::string canonical_of(const std::string& line) {
  runtime::DriveQueries drives{[] { return uint8_t{2}; }, [](uint8_t) { return std::optional<std::string>(""); }};
  runtime::CanonicalName out;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  EXPECT_EQ(runtime::canonicalise(bytes, drives, out), 0) << line;
  return out.str();
}

// The promises of the sweep. old_record: what filekill.lst held before the
// run, if it existed.
//  - The deletions are the deletable lines (empty or missing files) from the
//    first on, in list order; a run without a report deleted them all.
//  - A listed file is gone exactly when it was deleted; a missing one that
//    the run created and did not delete is left empty. Nothing else is gone,
//    changed or new, filekill.lst aside.
//  - filekill.lst holds every deleted name, as listed, in order: short only
//    of the bytes of one buffer whose write failed, and of the front of the
//    line that buffer cut; it never ends in a cut name.
inline void check_sweep(const std::vector<Listed>& listed, const std::optional<std::string>& old_record,
                        const SweepRun& run) {
  std::map<std::string, std::string> listed_of;  // canonical name -> listed line
  std::size_t longest = 0;
  for (const auto& l : listed) {
    listed_of[canonical_of(l.line)] = l.line;
    longest = std::max(longest, l.line.size() + 2);
  }
  std::vector<std::string> deletable;  // the lines whose files may go, in list order
  for (const auto& l : listed)
    if (l.state == Listed::Empty || l.state == Listed::Missing) deletable.push_back(l.line);

  std::vector<std::string> deleted_lines;
  for (const auto& name : run.deleted) {
    auto it = listed_of.find(name);
    ASSERT_NE(it, listed_of.end()) << "deleted a name that is not listed: " << name;
    deleted_lines.push_back(it->second);
  }
  ASSERT_LE(deleted_lines.size(), deletable.size());
  for (std::size_t i = 0; i < deleted_lines.size(); ++i)
    EXPECT_EQ(deleted_lines[i], deletable[i]) << "deleted out of list order";
  if (!run.reported) {
    EXPECT_EQ(deleted_lines, deletable) << "a run without a report left listed empty files";
  }

  for (const auto& l : listed) {
    bool deleted = std::find(deleted_lines.begin(), deleted_lines.end(), l.line) != deleted_lines.end();
    auto it = run.after.find(l.host);
    if (l.state == Listed::Missing) {
      if (it != run.after.end()) {
        EXPECT_EQ(it->second.bytes, "") << l.host;
        EXPECT_FALSE(deleted) << l.host << " deleted but still there";
      }
      continue;
    }
    EXPECT_EQ(it == run.after.end(), deleted) << l.host;
  }
  std::set<std::string> listed_hosts{"filekill.lst"};
  for (const auto& l : listed) listed_hosts.insert(l.host);
  for (const auto& [name, state] : run.before) {
    auto it = run.after.find(name);
    if (listed_hosts.count(name) && it == run.after.end()) continue;
    if (it == run.after.end()) {
      ADD_FAILURE() << name << " is gone";
    } else if (name != "filekill.lst" && !(it->second == state)) {
      ADD_FAILURE() << name << " changed";
    }
  }
  for (const auto& [name, state] : run.after)
    if (!run.before.count(name) && !listed_hosts.count(name)) ADD_FAILURE() << name << " appeared";

  std::string expected;
  for (const auto& line : deleted_lines) expected += line + "\r\n";
  auto rec_it = run.after.find("filekill.lst");
  if (rec_it == run.after.end()) {
    // Never created: the run ended before it could delete anything.
    EXPECT_FALSE(old_record.has_value()) << "filekill.lst is gone";
    EXPECT_EQ(expected, "") << "files deleted without a record";
    return;
  }
  const std::string& record = rec_it->second.bytes;
  if (record == expected) return;
  // The record was never opened, or never flushed.
  if (expected.empty() && record == old_record.value_or("")) return;
  ASSERT_TRUE(run.write_failed) << "filekill.lst does not hold the deleted names\n  record: " << record.size()
                                << " bytes, expected " << expected.size();
  // A failed write loses that buffer's bytes, and only those.
  if (old_record && record == *old_record) return;  // the cut itself failed, and every later write too
  if (run.whole_lines) {
    EXPECT_TRUE(record.empty() || record.ends_with("\r\n")) << "the record ends in a cut name";
  }
  ASSERT_LE(record.size(), expected.size());
  EXPECT_EQ(record, expected.substr(0, record.size())) << "the record is not a prefix of the deletions";
  EXPECT_LE(expected.size() - record.size(), 512 + longest) << "more than one buffer lost";
}

// A line of filekill.lst and the host files it may delete, in the order a
// search finds them.
struct Recorded {
  std::string line;
  std::vector<std::string> hosts;
};

// What a run of the recorded deletion did.
struct DeletionRun {
  Tree before;
  Tree after;
  bool reported = false;
  int writes = 0;
};

// The promises of the recorded deletion. list: the bytes of filekill.lst;
// kept: entries no line names.
//  - Lines are handled in order, and the matches of a line in the order the
//    search finds them: what is gone is a prefix.
//  - Nothing but named files is gone, nothing changed, nothing is new, and
//    nothing is written.
//  - filekill.lst goes last, only after every line was handled, and only by
//    a run without a report; otherwise it stays as it was.
inline void check_recorded_deletion(const std::vector<Recorded>& lines, const std::string& list,
                                    const std::vector<std::string>& kept, const DeletionRun& run) {
  for (const auto& [name, state] : run.after) {
    auto it = run.before.find(name);
    if (it == run.before.end()) {
      ADD_FAILURE() << name << " appeared";
    } else if (!(it->second == state)) {
      ADD_FAILURE() << name << " changed";
    }
  }
  bool earlier_all_gone = true;   // every file of every earlier line is gone
  bool earlier_some_gone = true;  // each earlier line deleted at least its first match
  for (const auto& r : lines) {
    std::size_t gone = 0;
    bool prefix = true;
    for (const auto& h : r.hosts) {
      if (run.after.count(h) == 0) {
        prefix &= gone == static_cast<std::size_t>(&h - r.hosts.data());
        ++gone;
      }
    }
    EXPECT_TRUE(prefix) << "line " << r.line << " deleted a later match before an earlier one";
    if (gone > 0) {
      EXPECT_TRUE(earlier_some_gone) << "line " << r.line << " handled before an earlier one";
      EXPECT_TRUE(earlier_all_gone) << "line " << r.line << " handled too early";
    }
    earlier_all_gone &= gone == r.hosts.size();
    earlier_some_gone &= gone > 0;
  }
  auto rec = run.after.find("filekill.lst");
  if (rec == run.after.end()) {
    EXPECT_FALSE(run.reported) << "filekill.lst deleted by a run that failed";
    EXPECT_TRUE(earlier_all_gone) << "filekill.lst deleted before every line was handled";
  } else {
    EXPECT_TRUE(run.reported) << "a run without a report kept filekill.lst";
    EXPECT_EQ(rec->second.bytes, list) << "the recorded list changed";
  }
  for (const auto& k : kept) EXPECT_TRUE(run.after.count(k)) << k;
  EXPECT_EQ(run.writes, 0) << "the recorded deletion wrote";
}

}  // namespace kormix::app::sweep
