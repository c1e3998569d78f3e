// The recorded deletion ("kormix /D") run end to end.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

using Listing = std::vector<std::string>;

// Stages a filekill.lst with the files it names, runs kormix with /D or /d and compares the
// message and the whole directory listing with what should remain. The list is worked from top to
// bottom and is itself deleted last, so a leftover filekill.lst marks a run that stopped early. A
// table covers single runs over plain files; separate tests handle what it cannot stage, such as a
// sweep beforehand, file modes, extended attributes, a FIFO and links. In those tests the order
// matters: files first, then modes, attributes or links, then the run.
class RecordedDeletionTest : public KormixTest {};

// One row of kCases. The message also picks the branch taken in Cases: a row with a message must
// end with filekill.lst byte for byte as it was, while a row without one expects the list to be
// gone.
struct DeletionCase {
  const char* what;
  std::vector<FileSpec> before;  // filekill.lst included; a name ending in '/' is a directory
  std::string message;           // empty: a normal end that prints nothing
  Listing after;                 // every entry afterwards
};

// Listings are in byte order, upper case before lower, and carry sizes, so a list that stays shows
// its full length: A.TXT, NONE.TXT and B.TXT with their line ends make 7 + 10 + 7 = 24. Failing
// rows also pin how far the pass got: with *.LST the matches are a.lst, filekill.lst and z.lst, so
// a.lst is gone and z.lst remains.
const DeletionCase kCases[] = {
    {"an empty list deletes nothing and then itself",
     {{"filekill.lst", ""}, {"KEEP.TXT", ""}},
     "",
     {"KEEP.TXT 0"}},
    {"every recorded file is deleted, whatever its length, then the list",
     {{"filekill.lst", "A.TXT\r\nB.TXT\r\n"}, {"A.TXT", ""}, {"B.TXT", "not empty"}, {"C.TXT", ""}},
     "",
     {"C.TXT 0"}},
    {"a last line without a line end is a name",
     {{"filekill.lst", "A.TXT\r\nB.TXT"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "",
     {}},
    {"Ctrl-Z ends the list",
     {{"filekill.lst", "A.TXT\r\n\x1a" "B.TXT\r\n"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "",
     {"B.TXT 0"}},
    {"a recorded name finds its file in any case, in a subdirectory",
     {{"filekill.lst", "empty.txt\r\nLogs\\Old.Log\r\n"}, {"EMPTY.TXT", ""}, {"logs/old.log", ""}},
     "",
     {"logs/"}},
    {"a wildcard line deletes every ordinary file that matches",
     {{"filekill.lst", "*.TMP\r\n"}, {"a.tmp", ""}, {"B.TMP", "data"}, {"c.txt", ""}, {"d.tmp/", ""}},
     "",
     {"c.txt 0", "d.tmp/"}},
    {"a wildcard line in a subdirectory",
     {{"filekill.lst", "LOGS\\*.*\r\n"}, {"logs/a.log", ""}, {"logs/b", "x"}, {"top.log", ""}},
     "",
     {"logs/", "top.log 0"}},
    {"a question mark matches one character",
     {{"filekill.lst", "A?.TXT\r\n"}, {"A1.TXT", ""}, {"A22.TXT", ""}, {"A.TXT", ""}},
     "",
     {"A22.TXT 0"}},
    {"filekill.lst missing: nothing changes",
     {{"A.TXT", ""}},
     "File not found",
     {"A.TXT 0"}},
    {"a name that matches nothing stops the pass and the list stays",
     {{"filekill.lst", "A.TXT\r\nNONE.TXT\r\nB.TXT\r\n"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "File not found",
     {"B.TXT 0", "filekill.lst 24"}},
    {"a name recorded twice finds no file the second time",
     {{"filekill.lst", "A.TXT\r\nA.TXT\r\n"}, {"A.TXT", ""}},
     "File not found",
     {"filekill.lst 14"}},
    {"an empty line names the directory itself, which matches nothing",
     {{"filekill.lst", "\r\nA.TXT\r\n"}, {"A.TXT", ""}},
     "File not found",
     {"A.TXT 0", "filekill.lst 9"}},
    {"a directory is not matched",
     {{"filekill.lst", "SUBDIR\r\n"}, {"subdir/", ""}},
     "File not found",
     {"filekill.lst 8", "subdir/"}},
    {"a line that names filekill.lst itself",
     {{"filekill.lst", "A.TXT\r\nfilekill.lst\r\n"}, {"A.TXT", ""}},
     "File already open",
     {"filekill.lst 21"}},
    {"a line that names filekill.lst under another spelling",
     {{"filekill.lst", "A.TXT\r\nc:/FileKill.Lst\r\n"}, {"A.TXT", ""}},
     "File already open",
     {"filekill.lst 24"}},
    {"a pattern that also matches filekill.lst: the matches before it are gone",
     {{"filekill.lst", "*.LST\r\n"}, {"a.lst", ""}, {"z.lst", ""}},
     "File already open",
     {"filekill.lst 7", "z.lst 0"}},
    {"a plus sign in a name",
     {{"filekill.lst", "A+B.TXT\r\n"}},
     "Bad file name",
     {"filekill.lst 9"}},
    {"a tab in a name",
     {{"filekill.lst", "A\tB\r\n"}},
     "Bad file name",
     {"filekill.lst 5"}},
    {"a device name with its colon",
     {{"filekill.lst", "KYBD:\r\n"}},
     "Bad file name",
     {"filekill.lst 7"}},
    {"a name two host files answer to is never guessed",
     {{"filekill.lst", "EMPTY.TXT\r\n"}, {"Empty.txt", ""}, {"EMPTY.txt", ""}},
     "Path/File access error",
     {"EMPTY.txt 0", "Empty.txt 0", "filekill.lst 11"}},
    {"a directory that does not exist",
     {{"filekill.lst", "NODIR\\A.TXT\r\n"}},
     "File not found",
     {"filekill.lst 13"}},
};

TEST_F(RecordedDeletionTest, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Rows reuse names such as A.TXT and the listing is compared in full, so a file left by the
    // previous row would fail the next one.
    fresh_dir();
    put(c.before);
    // Taken before the run, because afterwards there is nothing left to compare with. In the row
    // without a list it also shows that the run does not create one.
    std::string list_before = bytes_of("filekill.lst");
    RunResult result = run({"/D"});
    if (c.message.empty()) {
      EXPECT_EQ(escaped(result.output), "");
    } else {
      expect_report(result, c.message);
      // On every failure the list is left exactly as it was.
      EXPECT_EQ(bytes_of("filekill.lst"), list_before);
    }
    // Checked on both branches, since a failed pass keeps the deletions it made before the failing
    // line.
    EXPECT_EQ(dir().listing(), c.after);
  }
}

// The sweep has already deleted the file it records, so an immediate /D fails on its first line
// and the list survives for a later run.
TEST_F(RecordedDeletionTest, RightAfterASweepTheFirstNameIsGone) {
  put({{"Files.lst", "EMPTY.TXT\r\nDATA.TXT\r\n"}, {"EMPTY.TXT", ""}, {"DATA.TXT", std::string(100, 'd')}});
  RunResult sweep = run();
  // Fatal checks, because the second run means nothing unless the sweep left exactly this record.
  ASSERT_EQ(escaped(sweep.output), "");
  ASSERT_EQ(bytes_of("filekill.lst"), "EMPTY.TXT\\r\\n");

  RunResult deletion = run({"/D"});

  expect_report(deletion, "File not found");
  EXPECT_EQ(bytes_of("filekill.lst"), "EMPTY.TXT\\r\\n");
  EXPECT_EQ(dir().listing(), (Listing{"DATA.TXT 100", "Files.lst 21", "filekill.lst 11"}));
}

TEST_F(RecordedDeletionTest, AFileMadeAgainAfterTheSweepIsDeleted) {
  put({{"Files.lst", "EMPTY.TXT\r\nnew.log\r\n"}, {"EMPTY.TXT", ""}});
  RunResult sweep = run();
  // new.log was not there before the sweep, yet it is recorded: the sweep's open creates it, finds
  // it empty, deletes it and writes the name down.
  ASSERT_EQ(bytes_of("filekill.lst"), "EMPTY.TXT\\r\\nnew.log\\r\\n");
  // Some job writes both files again, one of them with contents.
  put({{"empty.txt", ""}, {"new.log", "written again"}});

  RunResult deletion = run({"/d"});

  // Neither the changed case of empty.txt nor the contents of new.log protects them: the deletion
  // ignores both case and length. Only Files.lst stays, at 11 + 9 = 20 bytes.
  EXPECT_EQ(escaped(deletion.output), "");
  EXPECT_EQ(dir().listing(), (Listing{"Files.lst 20"}));
}

TEST_F(RecordedDeletionTest, ReadOnlyMatchStopsThePatternWhereItStands) {
  // Matches come in ascending order of their DOS names: A, B, C.
  put({{"filekill.lst", "*.TMP\r\n"}, {"a.tmp", ""}, {"b.tmp", ""}, {"c.tmp", ""}});
  // On a POSIX host the mode of a file does not stop its removal, only that of its directory does,
  // so the refusal has to come from kormix treating a file without write permission as read-only.
  chmod((dir() / "b.tmp").c_str(), 0444);

  RunResult result = run({"/D"});

  expect_report(result, "Path/File access error");
  EXPECT_EQ(dir().listing(), (Listing{"b.tmp 0", "c.tmp 0", "filekill.lst 7"}));
}

TEST_F(RecordedDeletionTest, ReadOnlyListIsHandledButNotDeleted) {
  put({{"filekill.lst", "A.TXT\r\n"}, {"A.TXT", ""}});
  chmod((dir() / "filekill.lst").c_str(), 0444);

  RunResult result = run({"/D"});

  expect_report(result, "Path/File access error");
  // A.TXT is gone although the run reports an error: mode 0444 still lets the list be read, and
  // the refusal comes only at the last step, when the list itself is to be deleted.
  EXPECT_EQ(dir().listing(), (Listing{"filekill.lst 7"}));
}

TEST_F(RecordedDeletionTest, HiddenAndSystemFilesAreNotMatched) {
  put({{"filekill.lst", "*.TMP\r\n"}, {"a.tmp", ""}, {"h.tmp", ""}, {"s.tmp", ""}});
  // The length 3 stores the characters of the value without a terminating NUL. The first call
  // doubles as the probe for file systems without user attributes; once it has worked, a failure
  // of the second is a real error and is asserted.
  if (setxattr((dir() / "h.tmp").c_str(), "user.DOSATTRIB", "0x2", 3, 0) != 0)
    GTEST_SKIP() << "no user xattrs here: " << std::strerror(errno);
  ASSERT_EQ(setxattr((dir() / "s.tmp").c_str(), "user.DOSATTRIB", "0x4", 3, 0), 0);

  RunResult pattern = run({"/D"});

  EXPECT_EQ(escaped(pattern.output), "");
  EXPECT_EQ(dir().listing(), (Listing{"h.tmp 0", "s.tmp 0"}));

  // Named alone, a hidden file is not found either.
  put({{"filekill.lst", "H.TMP\r\n"}});
  // Needs the list written anew, because the successful pattern run deleted its own. A pattern
  // simply passes over a hidden file, but a plain name that finds only a hidden file is an error.
  RunResult named = run({"/D"});
  expect_report(named, "File not found");
  EXPECT_EQ(dir().listing(), (Listing{"filekill.lst 7", "h.tmp 0", "s.tmp 0"}));
}

TEST_F(RecordedDeletionTest, APatternPassesOverAFifo) {
  put({{"filekill.lst", "*.*\r\n"}, {"a.tmp", ""}});
  ASSERT_EQ(mkfifo((dir() / "queue").c_str(), 0644), 0);

  RunResult result = run({"/D"});

  // *.* matches a.tmp, then filekill.lst itself, which is open: the FIFO is
  // never a match, whatever its place.
  expect_report(result, "File already open");
  EXPECT_EQ(dir().listing(), (Listing{"filekill.lst 5", "queue (special)"}));
}

TEST_F(RecordedDeletionTest, APatternDeletesLinksButNeverTheirTargets) {
  TempDir outside;
  outside.write("far.tmp", "");
  put({{"filekill.lst", "*.TMP\r\n"}, {"target.dat", "t"}});
  // A relative target is resolved from the directory of the link, so this one stays inside, while
  // the next link holds an absolute path into the other directory.
  std::filesystem::create_symlink("target.dat", dir() / "near.tmp");
  std::filesystem::create_symlink(outside / "far.tmp", dir() / "far.tmp");

  RunResult result = run({"/D"});

  // The link inside is matched and removed itself; the one that leads out
  // of the directory is not matched at all.
  EXPECT_EQ(escaped(result.output), "");
  // target.dat keeps its one byte, so near.tmp was removed as a link and not followed. The skipped
  // far.tmp is no error, because the pattern had one match, and so the list is gone too.
  EXPECT_EQ(dir().listing(), (Listing{"far.tmp -> " + (outside / "far.tmp").string(), "target.dat 1"}));
  EXPECT_EQ(outside.listing(), (Listing{"far.tmp 0"}));
}

}  // namespace
}  // namespace kormix::e2e
