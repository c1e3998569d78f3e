// The preview against the real thing: over a table of trees and lists, what
// the preview says a run deletes, records and prints is what the real kormix
// binary then does on an identical tree, and the previewed tree is left
// exactly as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kormix_process.h"
#include "preview/preview.h"
#include "preview/report.h"

namespace kormix::preview {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;
using namespace std::string_literals;

// One entry of a tree: a file (bytes), a directory ("name/"), a link
// (link_to), a hard link of an earlier file (hard_to); mode 0 leaves the
// default.
struct Entry {
  // The order of the parameters lets a table row stop at the last field it needs: {"a.txt", ""} is
  // an empty file, {"ro.txt", "", 0444} a read-only one. A link has to pass 0 for the mode to
  // reach its target, as in {"link.txt", "", 0, "target.txt"}.
  Entry(std::string n, std::string b = "", mode_t m = 0, std::string link = "", std::string hard = "")
      : name(std::move(n)), bytes(std::move(b)), mode(m), link_to(std::move(link)), hard_to(std::move(hard)) {}
  std::string name;
  std::string bytes;
  mode_t mode = 0;
  // Written into the link as it stands. A relative target is therefore resolved from the link's
  // own directory and may be missing, and an absolute one such as /dev/null leads out of the tree.
  std::string link_to;
  // Taken from the root of the tree, unlike link_to. The file it names must stand earlier in the
  // list, since a hard link can only be made to a file that exists.
  std::string hard_to;
};

// Makes the entries in list order and sets their modes in a second pass. It returns void because
// ASSERT_EQ needs that; a failed assertion ends build but not the test that called it. The
// filesystem calls throw on failure.
void build(const fs::path& root, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    fs::path path = root / e.name;
    // A directory that is already there is no error, so an entry may exist just to give its mode.
    // {"sub/empty.txt", ""} followed by {"sub/", "", 0555} makes sub for the file first, and the
    // second entry then supplies the 0555.
    if (!e.name.empty() && e.name.back() == '/') {
      fs::create_directories(path);
    } else {
      // Parents come into being with their first file, so a row needs no entry for sub/ before
      // sub/a.txt.
      fs::create_directories(path.parent_path());
      // A link target is looked at before a hard link, and either of them before the bytes, which
      // are ignored for both kinds of link.
      if (!e.link_to.empty()) {
        fs::create_symlink(e.link_to, path);
      } else if (!e.hard_to.empty()) {
        fs::create_hard_link(root / e.hard_to, path);
      } else {
        // The stream is a temporary that is closed at the end of this statement, so the bytes are
        // in the file before the second pass may take its write bit away. The string is written by
        // its length, NUL bytes included.
        std::ofstream(path, std::ios::binary) << e.bytes;
      }
    }
  }
  // Modes last, so that a read-only directory could still be filled.
  for (const Entry& e : entries) {
    // chmod follows a symbolic link, so a mode on a link entry would land on the link's target.
    // The tables give their links mode 0.
    if (e.mode != 0) {
      ASSERT_EQ(chmod((root / e.name).c_str(), e.mode), 0) << e.name;
    }
  }
}

// Reads to the end of the stream instead of asking for a size, which also suits files under /proc,
// where the size is given as 0. A file that cannot be opened gives an empty string, just as an
// empty file does.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Everything a run could change about a tree, entry by entry.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The function calls itself for subdirectories, so it needs a name it can capture; a
  // std::function held by reference provides one.
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      struct stat st {};
      // lstat describes a link itself, not what it points to, so a replaced or redirected link
      // shows up as a change of its own.
      lstat(entry.path().c_str(), &st);
      std::ostringstream line;
      // The inode number gives away a file that was deleted and made again under the same name
      // with the same bytes. The change time gives away one whose modification time was put back.
      // The access time is left out, because merely reading a file can move it.
      line << std::oct << st.st_mode << std::dec << " ino " << st.st_ino << " links " << st.st_nlink << " size "
           << st.st_size << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " ctime "
           << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
      // Just regular files are opened for their bytes; opening a link would read its target, which
      // may lie outside the tree.
      if (S_ISREG(st.st_mode)) line << " bytes " << e2e::escaped(content_of(entry.path()));
      if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(entry.path()).string();
      out[entry.path().lexically_relative(root).string()] = line.str();
      // The type comes from lstat, so a link to a directory is not walked and cannot lead the walk
      // out of the tree or round in a circle.
      if (S_ISDIR(st.st_mode)) walk(entry.path());
    }
  };
  // The walk yields what is in the root but not the root itself, whose times move when an entry is
  // made in it or removed from it. The key "." cannot meet an entry's, since directory iterators
  // skip "." and "..".
  struct stat st {};
  lstat(root.c_str(), &st);
  out["."] = "mtime " + std::to_string(st.st_mtim.tv_nsec) + " ctime " + std::to_string(st.st_ctim.tv_nsec);
  walk(root);
  return out;
}

// The regular files and links of a tree, by relative path.
std::set<std::string> files_of(const fs::path& root) {
  // The paths are relative to the root so that sets taken from two different trees can be compared
  // name by name.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    // is_directory follows links, so a link to a directory would pass for one; the second test
    // keeps it in as a link. A dangling link is no directory either and is kept as well, since the
    // error code form answers false where the target cannot be found.
    if (!entry.is_directory(ec) || entry.is_symlink()) {
      out.insert(entry.path().lexically_relative(root).string());
    }
  }
  return out;
}

// Runs the preview inside the test process. The config is taken by value and its directory,
// arguments and environment are overwritten; whatever else the caller set in it, such as
// free_space, is passed on.
Report preview_of(const fs::path& dir, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {}, PreviewConfig config = {}) {
  config.start_directory = dir.string();
  config.arguments = arguments;
  config.environment = environment;
  std::string error;
  auto report = run_preview(config, error);
  // A function that returns a value cannot use ASSERT, so a refused preview is recorded as a
  // failure together with its error, and the caller goes on with an empty report.
  EXPECT_TRUE(report.has_value()) << error;
  return report ? *report : Report{};
}

// One run to be compared with the real binary. It holds no expected result: what the binary does
// on the same tree is the expectation, so a new case needs no more than its inputs.
struct Case {
  Case(const char* t, std::vector<Entry> e, std::vector<std::string> a, std::vector<std::string> env = {},
       std::vector<std::string> l = {})
      : title(t), tree(std::move(e)), arguments(std::move(a)), environment(std::move(env)), locked(std::move(l)) {}
  // Shown when a case fails, and for "a long list" also the key by which tree_of recognises the
  // row. Renaming that row without changing tree_of would leave it with its empty tree.
  const char* title;
  std::vector<Entry> tree;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<std::string> locked;  // files another holder keeps write-locked during the runs
};

// Write locks of another holder on files of a tree, for as long as it lives.
class HeldLocks {
 public:
  // Takes one lock for each name, all of them before the constructor returns. The files must
  // exist, since open is not asked to create them.
  HeldLocks(const fs::path& root, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      // A write lock needs a descriptor open for writing. O_CLOEXEC keeps a program started during
      // the hold from inheriting the descriptor and, with it, a share in the lock.
      int fd = open((root / name).c_str(), O_RDWR | O_CLOEXEC);
      EXPECT_GE(fd, 0) << name;
      // The zeroed fields matter. A start and length of 0 cover the file from its first byte to
      // its end, however long it is, so an empty file can be locked too. The kernel also requires
      // l_pid to be 0 for this kind of lock.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // The lock belongs to the open file description and not to the process. It therefore stands
      // in the way of the preview, which runs in this same process; an ordinary F_SETLK lock would
      // not conflict there, and closing another descriptor of the file would drop it. The call
      // does not wait: a lock already held elsewhere makes it fail.
      EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0) << name;
      fds_.push_back(fd);
    }
  }
  ~HeldLocks() {
    // Closing the last descriptor of an open file description releases its lock, so no separate
    // unlock is needed.
    for (int fd : fds_) close(fd);
  }
  // A copy would close the same descriptors a second time, and by then their numbers may belong to
  // other files.
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;

 private:
  std::vector<int> fds_;
};

// The columns are title, tree, arguments, environment and locked files; the last two may be left
// off. Rows that begin with /D in their title read filekill.lst, while a row with no arguments
// sweeps Files.lst.
const std::vector<Case>& cases() {
  // Two habits of the literals must be kept in new rows. A list with NUL bytes needs the s suffix,
  // or it ends at its first NUL. A hex escape followed by a letter from a to f is split in two, as
  // in "\xBF" "a.txt", because the escape would otherwise swallow the letter.
  static const std::vector<Case> table = {
      {"the plain sweep", {{"Files.lst", "empty.txt\r\nfull.txt\r\n"}, {"empty.txt", ""}, {"full.txt", "data"}}, {}},
      {"a missing name is created, deleted and recorded", {{"Files.lst", "missing.txt\r\n"}}, {}},
      {"the same name twice", {{"Files.lst", "empty.txt\r\nEMPTY.TXT\r\n"}, {"empty.txt", ""}}, {}},
      {"case rules 1 to 3",
       {{"Files.lst", "a.txt\r\nb.txt\r\nc.txt\r\n"}, {"A.TXT", ""}, {"b.txt", ""}, {"C.Txt", ""}}, {}},
      {"a long host name cut to 8.3",
       {{"Files.lst", "report.htm\r\nverylong.nam\r\n"}, {"report.html", ""}, {"verylongname", ""}}, {}},
      {"an ambiguous name stops the run",
       {{"Files.lst", "first.txt\r\nempty.txt\r\nlast.txt\r\n"}, {"first.txt", ""}, {"Empty.txt", ""},
        {"EMPTY.txt", ""}, {"last.txt", ""}},
       {}},
      {"exact spelling wins over others", {{"Files.lst", "EMPTY.TXT\r\n"}, {"EMPTY.TXT", ""}, {"Empty.txt", ""}}, {}},
      {"a read-only empty file stops the run",
       {{"Files.lst", "one.txt\r\nro.txt\r\ntwo.txt\r\n"}, {"one.txt", ""}, {"ro.txt", "", 0444}, {"two.txt", ""}},
       {}},
      {"a read-only directory",
       {{"Files.lst", "sub\\empty.txt\r\nsub\\new.txt\r\n"}, {"sub/empty.txt", ""}, {"sub/", "", 0555}}, {}},
      {"a subdirectory, both separators",
       {{"Files.lst", "sub\\a.txt\r\nSUB/B.TXT\r\nsub\\full.txt\r\n"}, {"sub/a.txt", ""}, {"sub/b.txt", ""},
        {"sub/full.txt", "x"}},
       {}},
      {"a missing directory: path not found", {{"Files.lst", "none\\x.txt\r\n"}}, {}},
      {"a bad file name", {{"Files.lst", "empty.txt\r\na+b.txt\r\n"}, {"empty.txt", ""}}, {}},
      {"devices", {{"Files.lst", "NUL\r\n"}}, {}},
      {"a device in a directory", {{"Files.lst", "sub\\CON\r\n"}, {"sub/", ""}}, {}},
      {"links inside and outside the tree",
       {{"Files.lst", "link.txt\r\nout.txt\r\n"}, {"target.txt", ""}, {"link.txt", "", 0, "target.txt"},
        {"out.txt", "", 0, "/dev/null"}},
       {}},
      {"a link whose target an earlier line deletes",
       {{"Files.lst", "target.txt\r\nlink.txt\r\n"}, {"target.txt", ""}, {"link.txt", "", 0, "target.txt"}}, {}},
      {"a hard-linked empty file", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}, {"b.txt", "", 0, "", "a.txt"}}, {}},
      {"a directory named in the list", {{"Files.lst", "sub\r\n"}, {"sub/", ""}}, {}},
      {"the lists named in the sweep",
       {{"Files.lst", "filekill.lst\r\nfiles.lst\r\n"}, {"filekill.lst", "old record\r\n"}}, {}},
      {"an old record is replaced", {{"Files.lst", "e.txt\r\n"}, {"e.txt", ""}, {"filekill.lst", "x\r\ny\r\nz\r\n"}}, {}},
      {"no Files.lst", {{"other.txt", ""}}, {}},
      {"an empty Files.lst", {{"Files.lst", ""}}, {}},
      {"LF-only line ends", {{"Files.lst", "a.txt\nb.txt\n"}, {"a.txt", ""}, {"b.txt", ""}}, {}},
      {"a byte-order mark", {{"Files.lst", "\xEF\xBB\xBF" "a.txt\r\nb.txt\r\n"}, {"a.txt", ""}, {"b.txt", ""}}, {}},
      {"an empty line", {{"Files.lst", "a.txt\r\n\r\nb.txt\r\n"}, {"a.txt", ""}, {"b.txt", ""}}, {}},
      {"bare CRs, NUL bytes and an end-of-text mark",
       {{"Files.lst", "a.txt\rb.txt\rc.t\0xt\r\nd.txt\x1A" "e.txt\r\n"s}, {"a.txt", ""}, {"b.txt", ""},
        {"c.txt", ""}, {"d.txt", ""}, {"e.txt", ""}},
       {}},
      {"a last line without its end", {{"Files.lst", "a.txt\r\nb.txt"}, {"a.txt", ""}, {"b.txt", ""}}, {}},
      {"bytes of 80h and above", {{"Files.lst", "caf\xE9.txt\r\n"}, {"caf\xE9.txt", ""}}, {}},
      {"a long list", {}, {}},
      {"/D with names and patterns",
       {{"filekill.lst", "a.txt\r\n*.tmp\r\nsub\\*.*\r\n"}, {"a.txt", "data"}, {"x.tmp", "1"}, {"y.TMP", ""},
        {"keep.txt", "k"}, {"sub/one", "1"}, {"sub/two.dat", "2"}},
       {"/D"}},
      {"/d in lower case", {{"filekill.lst", "a.txt\r\n"}, {"a.txt", ""}}, {"/d"}},
      {"/D: a name that is gone", {{"filekill.lst", "gone.txt\r\nother.txt\r\n"}, {"other.txt", ""}}, {"/D"}},
      {"/D: the list matched by its own pattern",
       {{"filekill.lst", "*.lst\r\na.txt\r\n"}, {"Files.lst", "x\r\n"}, {"a.txt", ""}}, {"/D"}},
      {"/D: a pattern meeting an ambiguous name",
       {{"filekill.lst", "*.txt\r\n"}, {"a.txt", ""}, {"Dup.txt", ""}, {"DUP.txt", ""}}, {"/D"}},
      {"/D: a read-only match", {{"filekill.lst", "*.txt\r\n"}, {"a.txt", ""}, {"b.txt", "", 0444}}, {"/D"}},
      {"/D: a pattern matching a file deleted two lines before",
       {{"filekill.lst", "a.txt\r\nb.txt\r\n?.txt\r\n"}, {"a.txt", ""}, {"b.txt", ""}, {"c.txt", ""}}, {"/D"}},
      {"/D without filekill.lst", {{"a.txt", ""}}, {"/D"}},
      {"/D: a device", {{"filekill.lst", "NUL\r\n"}}, {"/D"}},
      {"the NO87 echo before a stop", {{"Files.lst", "a.txt\r\nbad+name\r\n"}, {"a.txt", ""}}, {}, {"NO87=coprocessor"}},
      {"a DOS older than 2.10", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}}, {}, {"KORMIX_DOS_VERSION=2.00"}},
      {"the NO87 echo before a DOS older than 2.10", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}}, {},
       {"NO87=coprocessor", "KORMIX_DOS_VERSION=2.00"}},
      {"a NO87 echo that reads like a report", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}}, {},
       {"NO87=Disk full in module KORMIX1  at address 0000:0000"}},
      {"a tail that selects nothing", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}}, {"/X"}},
      {"two words of tail", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}}, {"/D", "now"}},
      {"a drive that is not mapped", {{"Files.lst", "Q:NAME\r\nQ:\\NAME\r\n"}}, {}},
      {"a UTF-16 list", {{"Files.lst", "\xFF\xFE" "a\0.\0t\0x\0t\0\r\0\n\0b\0\r\0\n\0"s}, {"a.txt", ""}}, {}},
      {"a listed name cut to another file's",
       {{"Files.lst", "report.html\r\nreport.htmx\r\n"}, {"report.htm", ""}, {"report.html", "x"}}, {}},
      {"/D: a listed name cut to a file that holds data",
       {{"filekill.lst", "report.html\r\n"}, {"report.htm", "the report of last week\n"}}, {"/D"}},
      {"a directory cut to another's", {{"Files.lst", "verylongdir\\x.txt\r\n"}, {"verylong.dir/x.txt", ""}}, {}},
      {"/D: a pattern cut to 8.3", {{"filekill.lst", "*.html\r\n"}, {"report.htm", "r"}, {"page.html", ""}}, {"/D"}},
      {"/D: a last line without its end", {{"filekill.lst", "a.txt\r\nb.tx"}, {"a.txt", ""}, {"b.tx", "data"}}, {"/D"}},
      {"/D: an empty line", {{"filekill.lst", "\r\na.txt\r\n"}, {"a.txt", ""}}, {"/D"}},
      {"/D: a directory", {{"filekill.lst", "sub\r\n"}, {"sub/", ""}}, {"/D"}},
      {"a leading blank", {{"Files.lst", " a.txt\r\n"}, {"a.txt", ""}}, {}},
      {"an absolute host path", {{"Files.lst", "/tmp/x.txt\r\n"}}, {}},
      {"a name too long",
       {{"Files.lst", "a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a"
                      "\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\x\r\n"}},
       {}},
      {"filekill.lst is a directory", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}, {"filekill.lst/", ""}}, {}},
      {"filekill.lst is read-only", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}, {"filekill.lst", "x\r\n", 0444}}, {}},
      {"the tail -D", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}, {"filekill.lst", "a.txt\r\n"}}, {"-D"}},
      {"a mistyped option as the tail", {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}}, {"--jsno"}},
      {"a listed file another process holds locked",
       {{"Files.lst", "a.txt\r\nheld.txt\r\nb.txt\r\n"}, {"a.txt", ""}, {"held.txt", ""}, {"b.txt", ""}},
       {},
       {},
       {"held.txt"}},
      {"/D: a match another process holds locked",
       {{"filekill.lst", "*.txt\r\n"}, {"a.txt", ""}, {"held.txt", ""}},
       {"/D"},
       {},
       {"held.txt"}},
  };
  return table;
}

// The message of the run's first report, as it printed it: the line after
// an empty one that ends in the module and address, or the start-up
// failure's. A NO87 echo is a line of its own before either.
std::optional<std::string> reported_message(const std::string& output) {
  // Group 1 is the message of a report with module and address, group 2 the start-up failure. Both
  // need a CR LF before them, so an echo at the very start of the output is not taken for a
  // report, even where its text is shaped like one. Compiled once, as the function is called for
  // each case.
  static const std::regex report(
      "\r\n([^\r\n]*) in module KORMIX1  at address [0-9A-F]{4}:[0-9A-F]{4}\r\n|\r\n(Requires DOS 2\\.10 or later)\r\n");
  std::smatch found;
  // No report in the output means that the run went to its end; the caller then expects the
  // preview to name no stop.
  if (!std::regex_search(output, found, report)) return std::nullopt;
  // Exactly one alternative can have matched. Asking whether group 1 took part, and not whether it
  // is empty, tells the two apart even for an empty message.
  return found[1].matched ? found[1].str() : found[2].str();
}

// Builds the long list of its case on the fly: 300 names, every third missing.
std::vector<Entry> tree_of(const Case& c) {
  // The title is a const char*, so it is made a string first; comparing it with the literal
  // directly would compare addresses.
  if (std::string(c.title) != "a long list") return c.tree;
  std::vector<Entry> tree;
  std::string list;
  for (int i = 0; i < 300; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    list += name + "\r\n";
    // Of the 300 names, the 100 whose number divides by 3 are listed but not made. Of the others,
    // odd numbers are empty and even ones hold a byte. So f1 can be deleted, f2 must be kept, f3
    // is missing, f4 is kept and f5 deleted.
    if (i % 3 != 0) tree.push_back({name, i % 2 ? "" : "x"});
  }
  tree.push_back({"Files.lst", list});
  return tree;
}

// Builds the same tree twice, previews one and lets the real binary loose on the other, then
// compares the output, the deleted files, the size of the record and the stop. Both sides use
// relative names, so the directories themselves may differ.
TEST(PreviewDifferential, PredictsWhatTheRealRunDoesAndChangesNothing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.title);
    TempDir previewed;
    TempDir real;
    const std::vector<Entry> tree = tree_of(c);
    build(previewed.path(), tree);
    build(real.path(), tree);
    const auto before = snapshot(previewed.path());
    // Taken from the real tree, but it serves both sides: the two trees were built from the same
    // entries, so the preview's names can be looked up in it.
    const auto files_before = files_of(real.path());

    // Declared outside the block so that the report outlives the locks, which are held just while
    // the preview runs.
    Report report;
    {
      HeldLocks held(previewed.path(), c.locked);
      report = preview_of(previewed.path(), c.arguments, c.environment);
    }
    // Equality here covers inode numbers and change times too, so a preview that deleted a file
    // and restored it would still be caught.
    EXPECT_EQ(snapshot(previewed.path()), before) << "the preview changed the tree";

    e2e::RunOptions options;
    options.arguments = c.arguments;
    options.environment = c.environment;
    e2e::RunResult run;
    {
      // The second tree needs locks of its own, as its files are different inodes from those of
      // the first.
      HeldLocks held(real.path(), c.locked);
      run = e2e::run_kormix(real.path(), options);
    }
    // A run that stops with a report is expected to exit with 0 as well, so the status does not
    // tell a stop from a full run; the output does. A failure here ends the whole test, and the
    // cases after it are not run.
    ASSERT_EQ(run.exit_code, 0);
    // The outputs must agree byte for byte, the address in the report included. Escaping both
    // sides makes CR, LF and other odd bytes readable when they differ.
    EXPECT_EQ(e2e::escaped(report.output), e2e::escaped(run.output));

    const auto files_after = files_of(real.path());
    // The files that were there before the run and are not there after it. A file the run leaves
    // behind, such as a new filekill.lst, does not enter this set.
    std::set<std::string> gone;
    for (const auto& f : files_before) {
      if (!files_after.count(f)) gone.insert(f);
    }
    // The preview also lists files that the run makes and deletes itself. Those were not in the
    // tree, so they are left out here and checked in the loop below. Being a set, it counts a name
    // that is reported more than once just once.
    std::set<std::string> predicted;
    for (const auto& d : report.deleted) {
      if (files_before.count(d)) predicted.insert(d);
    }
    EXPECT_EQ(predicted, gone);
    // Every deletion the preview names is one of a file that exists then:
    // one from the tree, or one the run made itself and lists as created.
    for (const auto& d : report.deleted) {
      if (files_before.count(d)) continue;
      bool made = false;
      for (const Block& b : report.lines) {
        // The name must belong to a match that is itself marked create+delete; a line that merely
        // mentions the name is not enough.
        for (const Match& m : b.matches) made = made || (m.host == d && action_name(m.action) == "create+delete");
      }
      EXPECT_TRUE(made) << d << " is neither in the tree nor made by the run";
    }
    auto record = real.read("filekill.lst");
    // A size of none and a size of 0 are different answers. Where filekill.lst cannot be read from
    // the real tree after the run, the preview must have said none.
    EXPECT_EQ(report.record_bytes, record ? std::optional<uint64_t>(record->size()) : std::nullopt);
    // A run that prints its report stops, and the preview tells where, with
    // the report's own message, and why.
    const std::optional<std::string> reported = reported_message(run.output);
    // Has to be an ASSERT, since the lines below read the stop and would have none to read if the
    // two disagreed.
    ASSERT_EQ(report.stop.has_value(), reported.has_value()) << e2e::escaped(run.output);
    if (reported) {
      EXPECT_EQ(report.stop->message, *reported);
      // The real run prints no reason, so there is nothing to compare it with here; the wording is
      // held to a table in the PreviewStops tests.
      EXPECT_FALSE(report.stop->reason.empty());
    }
  }
}

// The preview runs inside the test process, so a descriptor it left open would still be counted
// after it returned.
TEST(PreviewDifferential, LeavesNoDescriptorOrLockBehind) {
  TempDir dir;
  build(dir.path(), {{"Files.lst", "a.txt\r\nb.txt\r\nmissing\r\n"}, {"a.txt", ""}, {"b.txt", "x"}});
  // The iterator that counts has a descriptor of its own in the directory. It is there in both
  // counts, so it cancels out.
  auto count = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto open_before = count();
  preview_of(dir.path(), {});
  // The preview of the sweep wrote no filekill.lst, so this run stops before its first line.
  // Together the two calls cover a run that reaches its end and one that ends early.
  preview_of(dir.path(), {"/D"});
  EXPECT_EQ(count(), open_before);
  // /proc/locks gives the process id of the holder of an ordinary record lock. A lock tied to an
  // open file description is listed without one, but it cannot outlive its descriptors, which the
  // count above covers.
  EXPECT_EQ(content_of("/proc/locks").find(std::to_string(getpid())), std::string::npos);
}

// The blocks of a preview: the lines' actions and their warnings.
struct Expected {
  // Counted from 1, as the report prints it. Two entries may name the same line; each then looks
  // for a warning of its own there.
  std::size_t line;
  std::string action;
  std::string warning_part;  // a warning of that line contains this; empty: the line has none
};

// Lines that expected does not mention are not checked, so a row can leave out what follows the
// line it is about.
struct WarningCase {
  const char* title;
  std::vector<Entry> tree;
  std::vector<std::string> arguments;
  std::vector<Expected> expected;
};

TEST(PreviewWarnings, EachShowsUnderTheLineItConcerns) {
  // The first pattern matches m0.tmp to m20.tmp, 21 files, and must draw the warning about their
  // number. The second matches few1.dat alone and must draw none, which shows that the warning
  // goes to the line it concerns.
  std::vector<Entry> many = {{"filekill.lst", "*.tmp\r\nfew?.dat\r\n"}, {"few1.dat", ""}};
  for (int i = 0; i < 21; ++i) many.push_back({"m" + std::to_string(i) + ".tmp", ""});
  const std::string utf16 = "a\0.\0t\0x\0t\0\r\0\n\0b\0.\0t\0x\0t\0\r\0\n\0"s;
  const std::vector<WarningCase> table = {
      {"LF-only line ends", {{"Files.lst", "a.txt\nb.txt\n"}}, {}, {{1, "stop", "LF-only line ends"}}},
      {"mixed line ends",
       {{"Files.lst", "a.txt\r\nb.txt\nc.txt\r\n"}, {"a.txt", ""}},
       {},
       {{1, "delete", ""}, {2, "stop", "mixed line ends"}}},
      {"a byte-order mark",
       {{"Files.lst", "\xEF\xBB\xBF" "a.txt\r\nb.txt\r\n"}, {"b.txt", ""}},
       {},
       {{1, "create+delete", "UTF-8 byte-order mark"}}},
      {"a UTF-16 list with its mark, not called mixed",
       {{"Files.lst", "\xFF\xFE" + utf16}},
       {},
       {{1, "create+delete", "UTF-16 (a Windows \"Unicode\" save), and its byte-order mark"}, {2, "stop", ""}}},
      {"a UTF-16 list without a mark", {{"Files.lst", utf16}}, {}, {{1, "create+delete", "saved as UTF-16"}, {2, "stop", ""}}},
      {"the plain lower-case spelling, however listed",
       {{"Files.lst", "EMPTY.TXT\r\nMixed.Txt\r\nlower.txt\r\n"}, {"empty.txt", ""}, {"mixed.txt", ""}, {"lower.txt", ""}},
       {},
       {{1, "delete", ""}, {2, "delete", ""}, {3, "delete", ""}}},
      {"rule 3 in another case",
       {{"Files.lst", "mixed.txt\r\n"}, {"MiXeD.txt", ""}},
       {},
       {{1, "delete", "found in another case: MiXeD.txt (neither MIXED.TXT nor mixed.txt exists)"}}},
      {"a long host name",
       {{"Files.lst", "report.htm\r\n"}, {"report.html", ""}},
       {},
       {{1, "delete", "long host name cut to 8.3: report.html is REPORT.HTM"}}},
      {"a long name listed as the host spells it", {{"Files.lst", "verylongname\r\n"}, {"verylongname", ""}}, {},
       {{1, "delete", ""}}},
      {"a listed name cut to another file's, in the sweep",
       {{"Files.lst", "report.html\r\n"}, {"report.htm", "the report of last week\n"}},
       {},
       {{1, "keep", "the listed name is cut to 8.3: report.html is REPORT.HTM, which names report.htm"}}},
      {"a listed name cut to another file's, in /D",
       {{"filekill.lst", "report.html\r\n"}, {"report.htm", "the report of last week\n"}},
       {"/D"},
       {{1, "delete", "report.html is REPORT.HTM, which names report.htm"},
        {1, "delete", "report.htm holds 24 bytes: /D deletes it all the same"}}},
      {"a directory of the listed name cut to another's",
       {{"Files.lst", "verylongdir\\x.txt\r\n"}, {"verylong.dir/x.txt", ""}},
       {},
       {{1, "delete", "verylongdir is VERYLONG.DIR, which names verylong.dir"}}},
      {"a pattern cut to 8.3",
       {{"filekill.lst", "*.html\r\n"}, {"report.htm", ""}, {"page.html", ""}},
       {"/D"},
       {{1, "delete", "*.html is *.HTM, which names the host file report.htm"},
        {1, "delete", "long host name cut to 8.3: page.html is PAGE.HTM"}}},
      {"/D deleting a file of one byte",
       {{"filekill.lst", "a.txt\r\nb.txt\r\n"}, {"a.txt", "x"}, {"b.txt", ""}},
       {"/D"},
       {{1, "delete", "a.txt holds 1 byte: /D deletes it all the same"}, {2, "delete", ""}}},
      {"a last line of filekill.lst without its end",
       {{"filekill.lst", "a.txt\r\nb.txt"}, {"a.txt", ""}, {"b.txt", ""}},
       {"/D"},
       {{1, "delete", ""}, {2, "delete", "the last line of filekill.lst has no line end"}}},
      {"a last line of Files.lst without its end", {{"Files.lst", "a.txt\r\nb.txt"}, {"a.txt", ""}, {"b.txt", ""}}, {},
       {{1, "delete", ""}, {2, "delete", ""}}},
      {"an ambiguous name refused",
       {{"Files.lst", "dup.txt\r\n"}, {"Dup.txt", ""}, {"DUP.txt", ""}},
       {},
       {{1, "stop", "ambiguous: DUP.TXT is the DOS name of DUP.txt Dup.txt"}}},
      {"an ambiguous name resolved by its exact spelling",
       {{"Files.lst", "DUP.TXT\r\n"}, {"DUP.TXT", ""}, {"dup.TXT", ""}},
       {},
       {{1, "delete", "ambiguous: DUP.TXT is also the DOS name of dup.TXT"}}},
      {"a missing name: its action says it", {{"Files.lst", "gone.txt\r\n"}}, {}, {{1, "create+delete", ""}}},
      {"a pattern matching many files", many, {"/D"},
       {{1, "delete", "the pattern matches 21 files"}, {2, "delete", ""}}},
  };
  // Right after the tree was made, the layer trusts no directory index it
  // builds in that clock tick and probes each name; a tick later its index
  // answers alone, as it does for a tree made long before the run.
  for (const WarningCase& c : table) {
    for (bool settled : {false, true}) {
      SCOPED_TRACE(std::string(c.title) + (settled ? ", the tree made a clock tick before" : ""));
      // Each pass builds a tree of its own, so the unsettled pass really does start right after
      // its files were made.
      TempDir dir;
      build(dir.path(), c.tree);
      // File times advance with the kernel's tick, which lasts at most 10 ms at 100 ticks a
      // second, so 20 ms puts at least one tick between the tree and the preview.
      if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Report report = preview_of(dir.path(), c.arguments);
      for (const Expected& e : c.expected) {
        // Must stop the test before the index below, which would otherwise run past the end of a
        // report that is too short.
        ASSERT_GE(report.lines.size(), e.line);
        const Block& b = report.lines[e.line - 1];
        EXPECT_EQ(action_name(b.action), e.action) << "line " << e.line;
        // Empty has to be treated apart. As a search text it would be found in whatever warning
        // there is and in no missing one, the very opposite of what the row asks.
        if (e.warning_part.empty()) {
          EXPECT_TRUE(b.warnings.empty()) << "line " << e.line << ": " << (b.warnings.empty() ? "" : b.warnings[0]);
          continue;
        }
        bool found = false;
        for (const auto& w : b.warnings) found = found || w.find(e.warning_part) != std::string::npos;
        EXPECT_TRUE(found) << "line " << e.line << " lacks \"" << e.warning_part << "\"; has "
                           << (b.warnings.empty() ? "none" : b.warnings[0]);
      }
    }
  }
}

// The list is 10 names of 11 bytes with their CR LF and 90 of 12, which makes 110 + 1080 = 1190
// bytes. That is more than the 1000 bytes said to be free, so the warning is due, while the
// prediction must stay that of a run with room enough.
TEST(PreviewWarnings, ARecordThatMightNotFitIsPredictedAsIfItFits) {
  for (bool old_record : {false, true}) {
    SCOPED_TRACE(old_record ? "over an old record" : "a new record");
    TempDir dir;
    std::string list;
    std::vector<Entry> tree;
    for (int i = 0; i < 100; ++i) {
      std::string name = "file" + std::to_string(i) + ".txt";
      list += name + "\r\n";
      tree.push_back({name, ""});
    }
    tree.push_back({"Files.lst", list});
    if (old_record) tree.push_back({"filekill.lst", "OLD.TXT\r\n"});
    build(dir.path(), tree);
    PreviewConfig config;
    // Stands in for the host's answer about free space, so the test does not depend on the disk it
    // runs on. It ignores its argument and gives the same 1000 bytes at each call.
    config.free_space = [](int) -> std::optional<uint64_t> { return 1000; };
    Report report = preview_of(dir.path(), {}, {}, config);
    // Counts the warning over the lines and, further down, over what comes after them. The test
    // leaves open which of these places carries it, but the sum must be one.
    std::size_t warned = 0;
    for (const Block& b : report.lines) {
      for (const auto& w : b.warnings) {
        if (w.find("might not fit") == std::string::npos) continue;
        ++warned;
        EXPECT_NE(w.find("the run writes 1024 bytes where 1000 bytes are free"), std::string::npos) << w;
      }
    }
    // The block after the last line is optional and is looked into just when there is one.
    if (report.after) {
      for (const auto& w : report.after->warnings) warned += w.find("might not fit") != std::string::npos;
    }
    EXPECT_EQ(warned, 1u);
    EXPECT_EQ(report.deleted.size(), 100u);
    // The record has one line for each deleted name, as long as the line in the list, so its size
    // is that of the whole list: 1190 bytes, beyond the 1000 free. Replacing the 9 bytes of an old
    // record does not change it.
    EXPECT_EQ(report.record_bytes, list.size());
    // No output means that no report was predicted: the warning does not turn the run into one
    // that stops.
    EXPECT_EQ(report.output, "");
  }
}

// Every stop is told in words under its line and in the summary, with the
// line's number; a run that ends without a report has no stop.
TEST(PreviewStops, EachReasonIsToldWhereTheRunStops) {
  struct Row {
    const char* title;
    std::vector<Entry> tree;
    std::vector<std::string> arguments;
    std::optional<std::size_t> line;  // none: before the first line
    // Compared whole, while reason_part just has to occur in the reason. A change in the rest of a
    // reason's wording leaves the row valid.
    std::string message;
    std::string reason_part;
  };
  std::string long_name;
  // 70 times two characters and the final x make 141, beyond the limit of 129 that the row's
  // reason names.
  for (int i = 0; i < 70; ++i) long_name += "a\\";
  long_name += "x\r\n";
  // The same fault can end in different messages, and the rows pin that down. An empty line is
  // "Bad file name or number" in the sweep but "File not found" in /D, and a letter without a
  // drive gives "Path not found" for Q:\X but "Device unavailable" for Q:X.
  const std::vector<Row> rows = {
      {"no Files.lst", {{"a.txt", ""}}, {}, std::nullopt, "File not found", "there is no Files.lst in "},
      {"no filekill.lst", {{"a.txt", ""}}, {"/D"}, std::nullopt, "File not found", "there is no filekill.lst in "},
      {"filekill.lst is a directory", {{"Files.lst", "a.txt\r\n"}, {"filekill.lst/", ""}}, {}, std::nullopt,
       "Path/File access error", "filekill.lst is a directory"},
      {"filekill.lst is read-only", {{"Files.lst", "a.txt\r\n"}, {"filekill.lst", "", 0444}}, {}, std::nullopt,
       "Path/File access error", "filekill.lst is read-only"},
      {"an empty line", {{"Files.lst", "a.txt\r\n\r\n"}, {"a.txt", ""}}, {}, 2, "Bad file name or number", "an empty line is no name"},
      {"an empty line in /D", {{"filekill.lst", "\r\nx\r\n"}}, {"/D"}, 1, "File not found",
       "an empty line names the current directory"},
      {"a leading blank", {{"Files.lst", " a.txt\r\n"}, {"a.txt", ""}}, {}, 1, "File not found", "begins with a blank"},
      {"a line of blanks", {{"Files.lst", "   \r\n"}}, {}, 1, "File not found", "begins with a blank"},
      {"a control byte", {{"Files.lst", "a\x01" "b\r\n"}}, {}, 1, "Bad file name", "the control byte 01h"},
      {"LF line ends", {{"Files.lst", "a.txt\nb.txt\n"}}, {}, 1, "Bad file name", "an LF byte: the list's lines end in LF"},
      {"a UTF-16 list", {{"Files.lst", "\xFF\xFE" "a\0.\0t\0x\0t\0\r\0\n\0b\0\r\0\n\0"s}}, {}, 2, "Bad file name",
       "an LF byte: the list is UTF-16"},
      {"a refused character", {{"Files.lst", "a+b.txt\r\n"}}, {}, 1, "Bad file name", "the character + is not allowed"},
      {"a colon inside", {{"Files.lst", "ab:c\r\n"}}, {}, 1, "Bad file name", "a colon that is not the drive's"},
      {"two periods", {{"Files.lst", "a.b.c\r\n"}}, {}, 1, "Bad file name", "a second period"},
      {"nine characters and a period", {{"Files.lst", "verylongname.txt\r\n"}}, {}, 1, "Bad file name",
       "nine or more characters before a period"},
      {"a component of a period and more", {{"Files.lst", ".profile\r\n"}}, {}, 1, "Bad file name",
       "can only be \".\" or \"..\""},
      {"climbing above the root", {{"Files.lst", "..\\x.txt\r\n"}}, {}, 1, "Bad file name", "climbs above the root"},
      {"a name too long", {{"Files.lst", long_name}}, {}, 1, "Bad file name", "longer than 129 characters"},
      {"a wildcard in the sweep", {{"Files.lst", "*.txt\r\n"}}, {}, 1, "Bad file name", "a wildcard (* or ?) is no name"},
      {"an absolute host path", {{"Files.lst", "/tmp/x.txt\r\n"}}, {}, 1, "Path not found",
       "begins with / is taken from the root of the drive"},
      {"a missing directory", {{"Files.lst", "none\\x.txt\r\n"}}, {}, 1, "Path not found",
       "a directory of the path does not exist"},
      {"a letter without a drive, with a path", {{"Files.lst", "Q:\\X\r\n"}}, {}, 1, "Path not found", "Q: is no drive"},
      {"a letter without a drive", {{"Files.lst", "Q:X\r\n"}}, {}, 1, "Device unavailable", "Q: is no drive"},
      {"a device", {{"Files.lst", "a.txt\r\nNUL\r\n"}, {"a.txt", ""}}, {}, 2, "Path/File access error", "NUL is a device"},
      {"a listed directory", {{"Files.lst", "sub\r\n"}, {"sub/", ""}}, {}, 1, "Path/File access error", "sub is a directory"},
      {"a read-only empty file", {{"Files.lst", "ro.txt\r\n"}, {"ro.txt", "", 0444}}, {}, 1, "Path/File access error",
       "ro.txt is read-only (its owner write bit is clear)"},
      {"an ambiguous name", {{"Files.lst", "dup.txt\r\n"}, {"Dup.txt", ""}, {"DUP.txt", ""}}, {}, 1,
       "Path/File access error", "more than one host file has this DOS name"},
      {"a link out of the drive", {{"Files.lst", "out.txt\r\n"}, {"out.txt", "", 0, "/dev/null"}}, {}, 1,
       "Path/File access error", "a symbolic link on the way leads out of the drive: out.txt"},
      {"the record listed", {{"Files.lst", "filekill.lst\r\n"}}, {}, 1, "File already open",
       "filekill.lst is open on a channel of the run"},
      {"/D: a name that is gone", {{"filekill.lst", "gone.txt\r\n"}}, {"/D"}, 1, "File not found",
       "no ordinary file matches gone.txt"},
      {"/D: a directory", {{"filekill.lst", "sub\r\n"}, {"sub/", ""}}, {"/D"}, 1, "File not found",
       "sub is a directory, which /D never matches"},
      {"/D: a read-only match", {{"filekill.lst", "*.txt\r\n"}, {"a.txt", ""}, {"b.txt", "", 0444}}, {"/D"}, 1,
       "Path/File access error", "b.txt is read-only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    TempDir dir;
    build(dir.path(), row.tree);
    Report report = preview_of(dir.path(), row.arguments);
    const Block* block = nullptr;
    if (row.line) {
      ASSERT_GE(report.lines.size(), *row.line);
      // The block that stops must also be the last one. The /D list with an empty first line has x
      // on its second, and the report must still hold a single block.
      ASSERT_EQ(report.lines.size(), *row.line) << "the run goes on after its stop";
      block = &report.lines[*row.line - 1];
    } else {
      ASSERT_TRUE(report.before.has_value());
      EXPECT_TRUE(report.lines.empty());
      // Points into the report, which lives until the end of this round of the loop.
      block = &*report.before;
    }
    EXPECT_EQ(action_name(block->action), "stop");
    // A block without a message gives an empty string here, which no row expects, so its absence
    // shows as an ordinary mismatch.
    EXPECT_EQ(block->message.value_or(""), row.message);
    ASSERT_TRUE(block->reason.has_value());
    EXPECT_NE(block->reason->find(row.reason_part), std::string::npos) << *block->reason;
    // The summary repeats the stop of the block. Message and reason must agree with it word for
    // word, so the two places cannot drift apart.
    ASSERT_TRUE(report.stop.has_value());
    EXPECT_EQ(report.stop->where, row.line ? Stop::Where::Line : Stop::Where::Before);
    // A stop before the first line has no number, and the summary then carries 0.
    EXPECT_EQ(report.stop->line, row.line.value_or(0));
    EXPECT_EQ(report.stop->message, row.message);
    EXPECT_EQ(report.stop->reason, *block->reason);
  }
}

// Another process's lock is the reason of a "Permission denied".
TEST(PreviewStops, AFileAnotherProcessHoldsIsNamed) {
  TempDir dir;
  build(dir.path(), {{"Files.lst", "a.txt\r\nheld.txt\r\n"}, {"a.txt", ""}, {"held.txt", ""}});
  // Declared after the directory and so destroyed before it: the lock is released before the tree
  // is taken down. Although this process holds it, the lock counts as another holder's, because it
  // belongs to a different open file description.
  HeldLocks held(dir.path(), {"held.txt"});
  Report report = preview_of(dir.path(), {});
  ASSERT_TRUE(report.stop.has_value());
  EXPECT_EQ(report.stop->line, 2u);
  EXPECT_EQ(report.stop->message, "Permission denied");
  EXPECT_NE(report.stop->reason.find("another process holds held.txt with a lock"), std::string::npos)
      << report.stop->reason;
}

// Where no filekill.lst will exist, the record's size is none, not 0.
TEST(PreviewStops, TheRecordSizeIsNoneWhereNoRecordWillExist) {
  struct Row {
    const char* title;
    std::vector<Entry> tree;
    std::vector<std::string> arguments;
    // A /D run that reaches its end leaves no record, so none. One that stops keeps its list, the
    // 7 bytes of "a.txt" with CR LF. A sweep without Files.lst leaves an old record of 5 bytes
    // alone, while a sweep that deletes nothing leaves an empty one.
    std::optional<uint64_t> record_bytes;
  } rows[] = {
      {"/D to its end", {{"filekill.lst", "a.txt\r\n"}, {"a.txt", ""}}, {"/D"}, std::nullopt},
      {"/D stopping", {{"filekill.lst", "a.txt\r\n"}}, {"/D"}, 7},
      {"a sweep without Files.lst", {{"a.txt", ""}}, {}, std::nullopt},
      {"a sweep without Files.lst keeps an old record", {{"filekill.lst", "OLD\r\n"}}, {}, 5},
      {"a sweep that deletes nothing", {{"Files.lst", "a.txt\r\n"}, {"a.txt", "x"}}, {}, 0},
      {"mode none", {{"a.txt", ""}}, {"/X"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    TempDir dir;
    build(dir.path(), row.tree);
    Report report = preview_of(dir.path(), row.arguments);
    EXPECT_EQ(report.record_bytes, row.record_bytes);
    const std::string text = format_text(report);
    // The plural is right for the sizes in the table, 7, 5 and 0. A row with a size of 1 would
    // need the singular, which the text report uses for the length of one.txt in the next test.
    const std::string shown = row.record_bytes ? std::to_string(*row.record_bytes) + " bytes" : "no filekill.lst";
    EXPECT_NE(text.find("  filekill.lst afterwards: " + shown + "\n"), std::string::npos) << text;
    // JSON says none as null, without quotes, so that a reader can tell it from the number 0.
    EXPECT_NE(format_json(report).find("\"record_bytes\": " +
                                       (row.record_bytes ? std::to_string(*row.record_bytes) : std::string("null"))),
              std::string::npos);
  }
}

TEST(PreviewReport, TextShowsEveryLineAndTheSummary) {
  TempDir dir;
  // The sizes 0, 3 and 1 bring out both "bytes" and "byte". The record holds just the one deleted
  // name, EMPTY.TXT with CR LF, hence the 11 bytes expected below.
  build(dir.path(), {{"Files.lst", "empty.txt\r\nfull.txt\r\none.txt\r\nbad\x01name\r\n"},
                     {"empty.txt", ""},
                     {"full.txt", "abc"},
                     {"one.txt", "a"}});
  const std::string text = format_text(preview_of(dir.path(), {}));
  // The parts are looked for one by one, so a failure names the piece that is missing. The last
  // one breaks off before the address, which this test leaves open.
  for (const char* part : {"line 1: empty.txt\n  name: C:\\EMPTY.TXT\n  host: empty.txt (0 bytes): delete\n"
                           "  action: delete\n",
                           "line 2: full.txt\n  name: C:\\FULL.TXT\n  host: full.txt (3 bytes): keep\n  action: keep\n",
                           "line 3: one.txt\n  name: C:\\ONE.TXT\n  host: one.txt (1 byte): keep\n",
                           "line 4: bad<01>name\n  action: stop: Bad file name\n"
                           "  reason: the name holds the control byte 01h\n",
                           "  files deleted: 1\n    empty.txt\n  filekill.lst afterwards: 11 bytes\n"
                           "  stop: line 4: Bad file name: the name holds the control byte 01h\n"
                           "  output: <0D><0A>Bad file name in module KORMIX1  at address "}) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << text;
  }
}

TEST(PreviewReport, JsonCarriesEveryByteAsLatin1) {
  TempDir dir;
  // The first name has a byte above 7Fh, the second a backslash and quotes, which JSON must
  // escape. The sweep deletes the first and stops at the second, so the record is CAF, the byte
  // E9h and .TXT with CR LF: 10 bytes.
  build(dir.path(), {{"Files.lst", "caf\xE9.txt\r\nsub\\\"q\".txt\r\n"}, {"caf\xE9.txt", ""}});
  const std::string json = format_json(preview_of(dir.path(), {}));
  EXPECT_NE(json.find("{\"mode\": \"sweep\", \"tail\": \"\", \"warnings\": [], \"lines\": ["), std::string::npos) << json;
  // The byte E9h becomes the two bytes C3h A9h, the UTF-8 form of the character with that number
  // in Latin-1. It is the same in the DOS name, where the letters around it turn into capitals.
  EXPECT_NE(json.find("\"text\": \"caf\xC3\xA9.txt\", \"name\": \"C:\\\\CAF\xC3\xA9.TXT\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"host\": \"caf\xC3\xA9.txt\", \"length\": 0, \"action\": \"delete\"}"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"text\": \"sub\\\\\\\"q\\\".txt\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"action\": \"stop\", \"message\": \"Bad file name\", \"reason\": \"the character \\\" is "
                      "not allowed in a DOS name\", \"warnings\": []}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"summary\": {\"deleted\": [\"caf\xC3\xA9.txt\"], \"record_bytes\": 10, \"stop\": {\"where\": "
                      "\"line\", \"line\": 2, \"message\": \"Bad file name\", \"reason\": \"the character \\\" is not "
                      "allowed in a DOS name\"}, \"output\": \"\\u000d\\u000aBad file name in module KORMIX1  at address "),
            std::string::npos)
      << json;
}

// Names are scanned for bytes to show or escape eight at a time: one odd
// byte at every place of names of every length around one and two words,
// against the rule read a byte at a time.
TEST(PreviewReport, EveryOddByteIsShownWhereverItStands) {
  // The plain form of the rule for text: 20h to 7Eh stand for themselves, other bytes become two
  // capital hex digits in angle brackets, so 1Fh gives <1F>. Reading the bytes as unsigned keeps
  // FFh from being printed as a negative int.
  auto shown = [](const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += c < 0x20 || c >= 0x7F ? std::string(hex) : std::string(1, static_cast<char>(c));
    }
    return out;
  };
  // The plain form of the rule for JSON, quotes around the string included. It differs from the
  // text form for bytes from 80h up, which become characters instead of hex digits.
  auto json = [](const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      // Comes before the range tests, because a quote and a backslash lie among the printable
      // bytes and would pass through unescaped.
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        out += escaped;
      } else if (c >= 0x80) {
        // Two bytes of UTF-8 for a value from 80h to FFh: the upper two bits go into the first,
        // the lower six into the second. FFh gives C3h BFh, and 80h gives C2h 80h.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // The values sit on both sides of the borders of the two rules: 1Fh and 20h, 7Eh, 7Fh and 80h,
  // with the two characters JSON escapes. C3h already looks like the start of a UTF-8 pair and
  // must still be encoded as a byte of its own, C3h 83h.
  const unsigned char odd[] = {0x00, 0x1F, 0x20, 0x21, '"', '\\', 0x7E, 0x7F, 0x80, 0xC3, 0xFF};
  // 18 is two words of eight and two bytes over, so the odd byte comes to stand in a first word,
  // in a second and in the rest after them. That makes 171 places, each tried with 11 values.
  for (std::size_t size = 1; size <= 18; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (unsigned char c : odd) {
        // The filler is a byte that both rules leave as it is, so a difference can come from
        // nothing but the odd byte.
        std::string bytes(size, 'a');
        bytes[at] = static_cast<char>(c);
        SCOPED_TRACE("size " + std::to_string(size) + ", byte " + std::to_string(c) + " at " + std::to_string(at));
        EXPECT_EQ(visible(bytes), shown(bytes));
        // A report filled in by hand is enough for the formatter, so no tree is needed and names
        // can be tried that no file could have, such as one with a NUL byte.
        Report report;
        report.deleted = {bytes};
        const std::string document = format_json(report);
        // The brackets around the expected string make the search cover the whole name, with
        // nothing before or after it.
        EXPECT_NE(document.find("\"deleted\": [" + json(bytes) + "]"), std::string::npos) << document;
      }
    }
  }
}

// The installed program, as a user runs it.
struct Cli {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the program through a shell from within dir. The arguments go into the command unquoted,
// so the shell splits them: a row that needs a blank inside an argument brings its own quotes, as
// '/D ' does.
Cli run_cli(const fs::path& dir, const std::string& arguments) {
  // The output goes to a directory of its own, since files written into dir would change the tree
  // that the callers compare before and after.
  TempDir scratch;
  // env -i empties the environment, so settings such as NO87 or KORMIX_DRIVES on the machine that
  // runs the tests cannot reach the program. The binary's path is a string literal from the build
  // and joins the literals next to it.
  const std::string command = "cd '" + dir.string() + "' && env -i PATH=/usr/bin:/bin '" KORMIX_PREVIEW_BINARY "' " +
                              arguments + " >'" + (scratch / "out").string() + "' 2>'" +
                              (scratch / "err").string() + "'";
  int raw = std::system(command.c_str());
  Cli cli;
  // std::system returns a wait status, not the exit code. A shell that was ended by a signal
  // leaves -1 here, which no exit status can equal.
  cli.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // Read before the function returns, because the scratch directory goes away with its object.
  cli.out = content_of(scratch / "out");
  cli.err = content_of(scratch / "err");
  return cli;
}

// The preview's own options wherever they stand before "--"; every other
// argument is kormix's command line, previewed as kormix would take it, and
// every whole preview ends with status 0.
TEST(PreviewCommandLine, TheOptionsAreTheTwoOwnAndTheRestIsKormixsCommandLine) {
  TempDir dir;
  build(dir.path(), {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}, {"filekill.lst", "b.txt\r\n"}, {"b.txt", ""}});
  // One tree serves all the rows, and a single comparison at the end covers the whole series.
  const auto before = snapshot(dir.path());
  const std::string sweep = "kormix would sweep Files.lst";
  const std::string recorded = "kormix /D would delete";
  const std::string warned = "warning: --frobnicate is no option of kormix-preview";
  // The rows settle how the tail is put together. What remains after the program's own options is
  // joined with one blank, so "/D -- --json" gives "/D --json", which selects neither pass. Blanks
  // inside an argument are kept, so "/D " is not taken for /D.
  struct Row {
    std::string arguments;
    std::string out_part;
    // A second text to look for; a leading "!" turns it round, so that the rest must not appear.
    // The last row uses this to show that an unknown option after "--" draws no warning.
    std::string also = "";
  } rows[] = {
      {"", sweep},
      {"--json", "{\"mode\": \"sweep\", \"tail\": \"\""},
      {"--json /D", "{\"mode\": \"recorded\", \"tail\": \"/D\""},
      {"/D --json", "{\"mode\": \"recorded\", \"tail\": \"/D\""},
      {"/d", recorded},
      {"-D", "mode none: the command line \"-D\" selects neither pass"},
      {"/D x", "mode none: the command line \"/D x\" selects neither pass"},
      {"-j /D", "mode none: the command line \"-j /D\" selects neither pass"},
      {"'/D '", "mode none: the command line \"/D \" selects neither pass"},
      {"-- /D", recorded},
      {"-- --json", "mode none: the command line \"--json\" selects neither pass"},
      {"/D -- --json", "mode none: the command line \"/D --json\" selects neither pass"},
      {"--json -- --help", "{\"mode\": \"none\", \"tail\": \"--help\""},
      {"--help", "usage: kormix-preview [--json] [--help] [TAIL...] [-- TAIL...]"},
      {"/D --help", "usage: kormix-preview"},
      {"--frobnicate", "mode none: the command line \"--frobnicate\" selects neither pass", warned},
      {"--frobnicate --json", "\"warnings\": [\"--frobnicate is no option of kormix-preview"},
      {"-- --frobnicate", "mode none: the command line \"--frobnicate\"", "!warning"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    Cli cli = run_cli(dir.path(), row.arguments);
    EXPECT_EQ(cli.status, 0);
    EXPECT_NE(cli.out.find(row.out_part), std::string::npos) << cli.out;
    if (row.also.starts_with("!")) {
      EXPECT_EQ(cli.out.find(row.also.substr(1)), std::string::npos) << cli.out;
    } else if (!row.also.empty()) {
      EXPECT_NE(cli.out.find(row.also), std::string::npos) << cli.out;
    }
    // Warnings about unknown options belong to the report on standard output, so standard error
    // stays empty even in those rows.
    EXPECT_EQ(cli.err, "");
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A directory the user may not write: the stop says so, and that the old
// record is cut all the same. As root the directory refuses nothing, so the
// preview then runs as another user.
TEST(PreviewCommandLine, AReadOnlyDirectorySaysTheOldRecordIsLost) {
  TempDir dir;
  build(dir.path(), {{"Files.lst", "empty.txt\r\n"}, {"empty.txt", ""}, {"filekill.lst", "OLD.TMP\r\n"}});
  std::string runner;
  if (geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "root without setpriv";
    // The empty name stands for the directory itself. The other user has to own the directory and
    // the files, so that the modes alone decide what it may do.
    for (const char* name : {"", "Files.lst", "empty.txt", "filekill.lst"}) {
      ASSERT_EQ(chown((dir.path() / name).c_str(), 65534, 65534), 0) << name;
    }
    runner = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  // Comes after the files are made and handed over. Without its write bit the directory lets no
  // entry be deleted, but the files in it can still be written. That is why the old record can be
  // cut while empty.txt cannot be deleted.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  TempDir scratch;
  // The runner stands after env, so setpriv is found through the PATH given there. The shell opens
  // the output file before the user changes, so that user needs no right to the scratch directory.
  // Both streams go into the one file.
  const std::string command = "cd '" + dir.path().string() + "' && env -i PATH=/usr/bin:/bin " + runner + "'"
                              KORMIX_PREVIEW_BINARY "' >'" + (scratch / "out").string() + "' 2>&1";
  const int raw = std::system(command.c_str());
  const std::string out = content_of(scratch / "out");
  // Gives the write bit back before the assertions, one of which may leave the test early; the
  // directory's contents could otherwise not be removed by an ordinary user.
  chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << out;
  EXPECT_NE(out.find("  reason: its directory may not be written, so the host refuses to delete empty.txt "
                     "(Permission denied)\n"),
            std::string::npos)
      << out;
  // The old record is OLD.TMP with CR LF, 9 bytes. The sweep empties it before it works on the
  // first line, and the stop at that line leaves nothing new to record, hence the 0 bytes in the
  // summary too.
  EXPECT_NE(out.find("  warning: the old filekill.lst (9 bytes) is cut to 0 bytes all the same: its record is lost"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  filekill.lst afterwards: 0 bytes\n  stop: line 1: Path/File access error: its directory"),
            std::string::npos)
      << out;
}

TEST(PreviewCommandLine, AnInvalidDriveSettingIsRefusedAsKormixRefusesIt) {
  TempDir dir;
  build(dir.path(), {{"Files.lst", "a.txt\r\n"}, {"a.txt", ""}});
  // The same tree without the setting comes first and ends with 0, so the status 2 below can be
  // put down to KORMIX_DRIVES.
  Cli cli = run_cli(dir.path(), "");
  EXPECT_EQ(cli.status, 0);
  const std::string command = "cd '" + dir.path().string() + "' && env -i KORMIX_DRIVES='C=/no/such/dir' '"
                              KORMIX_PREVIEW_BINARY "' >/dev/null 2>&1";
  int raw = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 2);
  // The file listed for deletion is still there after both the preview and the refusal.
  EXPECT_TRUE(dir.exists("a.txt"));
}

}  // namespace
}  // namespace kormix::preview
