// The empty-file sweep run end to end: kormix with no arguments in a fresh
// directory, comparing the bytes it leaves on disk and prints.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

using Listing = std::vector<std::string>;

// Runs kormix without arguments over a staged Files.lst and checks three things: the text printed,
// the bytes of filekill.lst and the directory listing. Listed files of length 0 are deleted and
// their names recorded in list order; files with data stay and are not recorded. Two tables cover
// normal ends and failures that plain files can stage, while separate tests add modes, locks,
// attributes, a FIFO and links before the run. The rule running through the failures is that the
// record holds exactly the names deleted before the failing line, and later lines are not touched.
class SweepTest : public KormixTest {};

// The basic case: one empty file and one with data. Only the first is deleted and recorded, and
// its line of 9 characters plus CR LF gives the 11 bytes of filekill.lst.
TEST_F(SweepTest, TypicalRunDeletesTheEmptyFileAndRecordsIt) {
  put({{"Files.lst", "EMPTY.TXT\r\nDATA.TXT\r\n"}, {"EMPTY.TXT", ""}, {"DATA.TXT", std::string(100, 'd')}});

  RunResult result = run();

  EXPECT_EQ(escaped(result.output), "");
  EXPECT_EQ(bytes_of("filekill.lst"), "EMPTY.TXT\\r\\n");
  EXPECT_EQ(bytes_of("DATA.TXT"), std::string(100, 'd'));
  EXPECT_EQ(dir().listing(), (Listing{"DATA.TXT 100", "Files.lst 21", "filekill.lst 11"}));
}

// One row of kSweepCases. The record is given as raw bytes and as a size in the listing, and the
// two must agree: "A.TXT" with CR LF is 7 bytes and appears as "filekill.lst 7".
struct SweepCase {
  const char* what;
  std::vector<FileSpec> before;  // Files.lst included; a name ending in '/' is a directory
  std::string filekill;          // the bytes of filekill.lst afterwards
  Listing after;                 // every entry afterwards, filekill.lst and Files.lst included
};

// Runs that end normally: nothing printed, exit code 0.
const SweepCase kSweepCases[] = {
    {"an empty list records nothing and replaces the old record",
     {{"Files.lst", ""}, {"filekill.lst", "OLD.TXT\r\n"}, {"KEEP.TXT", ""}},
     "",
     {"Files.lst 0", "KEEP.TXT 0", "filekill.lst 0"}},
    {"a list of only Ctrl-Z is empty",
     {{"Files.lst", "\x1a"}, {"KEEP.TXT", ""}},
     "",
     {"Files.lst 1", "KEEP.TXT 0", "filekill.lst 0"}},
    {"Ctrl-Z ends the list",
     {{"Files.lst", "A.TXT\r\n\x1a" "B.TXT\r\n"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "A.TXT\r\n",
     {"B.TXT 0", "Files.lst 15", "filekill.lst 7"}},
    {"Ctrl-Z inside a line ends that line and the list",
     {{"Files.lst", "A.TXT\x1a\r\nB.TXT\r\n"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "A.TXT\r\n",
     {"B.TXT 0", "Files.lst 15", "filekill.lst 7"}},
    {"a last line without a line end is a name",
     {{"Files.lst", "A.TXT\r\nB.TXT"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "A.TXT\r\nB.TXT\r\n",
     {"Files.lst 12", "filekill.lst 14"}},
    {"a CR alone ends a line",
     {{"Files.lst", "A.TXT\rB.TXT\r"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "A.TXT\r\nB.TXT\r\n",
     {"Files.lst 12", "filekill.lst 14"}},
    {"a NUL byte in a line is dropped",
     {{"Files.lst", std::string("A.\0TXT\r\n", 8)}, {"A.TXT", ""}},
     "A.TXT\r\n",
     {"Files.lst 8", "filekill.lst 7"}},
    {"a name listed twice is recorded twice",
     {{"Files.lst", "A.TXT\r\nA.TXT\r\n"}, {"A.TXT", ""}},
     "A.TXT\r\nA.TXT\r\n",
     {"Files.lst 14", "filekill.lst 14"}},
    {"a missing name is created by the open, deleted and recorded",
     {{"Files.lst", "NEW.TMP\r\n"}},
     "NEW.TMP\r\n",
     {"Files.lst 9", "filekill.lst 9"}},
    {"Files.lst listed in itself is not empty and stays",
     {{"Files.lst", "Files.lst\r\nA.TXT\r\n"}, {"A.TXT", ""}},
     "A.TXT\r\n",
     {"Files.lst 18", "filekill.lst 7"}},
    {"a file of one byte is left alone",
     {{"Files.lst", "ONE.TXT\r\n"}, {"ONE.TXT", "1"}},
     "",
     {"Files.lst 9", "ONE.TXT 1", "filekill.lst 0"}},
    {"the recorded line is the name as listed, case and separators included",
     {{"Files.lst", "sub\\Empty.txt\r\nsub/Other.Txt\r\n"}, {"sub/empty.txt", ""}, {"sub/OTHER.TXT", ""}},
     "sub\\Empty.txt\r\nsub/Other.Txt\r\n",
     {"Files.lst 30", "filekill.lst 30", "sub/"}},
    {"host names in another case are found",
     {{"Files.lst", "MIXED.TXT\r\nlower.txt\r\n"}, {"Mixed.Txt", ""}, {"lower.txt", ""}},
     "MIXED.TXT\r\nlower.txt\r\n",
     {"Files.lst 22", "filekill.lst 22"}},
    {"a long name finds its 8.3 form",
     {{"Files.lst", "verylongname\r\n"}, {"verylongname", ""}},
     "verylongname\r\n",
     {"Files.lst 14", "filekill.lst 14"}},
    {"trailing blanks stay in the recorded name",
     {{"Files.lst", "A.TXT  \r\n"}, {"A.TXT", ""}},
     "A.TXT  \r\n",
     {"Files.lst 9", "filekill.lst 9"}},
    {"filekill.lst listed while it still holds old contents is not empty",
     {{"Files.lst", "filekill.lst\r\nA.TXT\r\n"}, {"filekill.lst", "OLD\r\n"}, {"A.TXT", ""}},
     "A.TXT\r\n",
     {"Files.lst 21", "filekill.lst 7"}},
    {"bytes above 7Fh pass unchanged, so UTF-8 names work",
     {{"Files.lst", "caf\xc3\xa9.txt\r\n"}, {"caf\xc3\xa9.txt", ""}},
     "caf\xc3\xa9.txt\r\n",
     {"Files.lst 11", "filekill.lst 11"}},
    {"a directory in the path is followed",
     {{"Files.lst", "LOGS\\OLD.LOG\r\nLOGS\\NEW.LOG\r\n"}, {"logs/old.log", ""}, {"logs/new.log", "x"}},
     "LOGS\\OLD.LOG\r\n",
     {"Files.lst 28", "filekill.lst 14", "logs/", "logs/new.log 1"}},
};

TEST_F(SweepTest, NormalEnds) {
  for (const auto& c : kSweepCases) {
    SCOPED_TRACE(c.what);
    // Starts each row without the previous row's filekill.lst, which the sweep would otherwise
    // replace and which would hide whether this row made its own.
    fresh_dir();
    put(c.before);
    RunResult result = run();
    EXPECT_EQ(escaped(result.output), "");
    // Both sides are escaped, so a stray CR, Ctrl-Z or high byte is visible in the failure
    // message.
    EXPECT_EQ(bytes_of("filekill.lst"), escaped(c.filekill));
    EXPECT_EQ(dir().listing(), c.after);
  }
}

TEST_F(SweepTest, MoreThanOneBufferOfRecordedNames) {
  std::string list, record;
  for (int i = 0; i < 60; ++i) {
    // The formatted name has 12 characters, FILE0000.TMP to FILE0059.TMP, and with its NUL fits
    // the 16 bytes.
    char name[16];
    std::snprintf(name, sizeof name, "FILE%04d.TMP", i);
    list += std::string(name) + "\r\n";
    dir().write(name, "");
  }
  record = list;  // 60 lines of 14 bytes: 840 bytes, more than one 512-byte block
  dir().write("Files.lst", list);

  RunResult result = run();

  EXPECT_EQ(escaped(result.output), "");
  // The record has to match across the block boundary: 840 bytes are one block of 512 and a
  // partial one of 328, which reaches the disk only if the end of the run writes it out.
  EXPECT_EQ(bytes_of("filekill.lst"), escaped(record));
  EXPECT_EQ(dir().listing(), (Listing{"Files.lst 840", "filekill.lst 840"}));
}

// Fails after 60 recorded names, when one block is full and 328 bytes follow it. The error end
// must write that remainder too, or files would be gone without a line in the record.
TEST_F(SweepTest, AFailureAfterAFullBufferKeepsEveryRecordedName) {
  std::string list;
  for (int i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "FILE%04d.TMP", i);
    list += std::string(name) + "\r\n";
    dir().write(name, "");
  }
  // Old contents, to show that a run which fails later has still replaced the record and not added
  // to it.
  dir().write("filekill.lst", "STALE.TXT\r\n");
  // The list already ends in CR LF, so the next CR LF makes an empty line, which stops the run.
  // LATER.TMP stands behind it and must survive although it is empty.
  dir().write("Files.lst", list + "\r\nLATER.TMP\r\n");
  dir().write("LATER.TMP", "");

  RunResult result = run();

  expect_report(result, "Bad file name or number");
  EXPECT_EQ(bytes_of("filekill.lst"), escaped(list));
  EXPECT_TRUE(dir().exists("LATER.TMP"));
}

// Joins the piece to itself the given number of times; zero gives an empty string. The long path
// row uses it: 40 times "DIR\" is 160 characters, and X.TXT brings the path to 165, over the limit
// of 129.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// One row of kFailureCases. An empty filekill and "<absent>" are different outcomes: the first
// means that the record was opened and holds no names, the second that no such file exists
// afterwards.
struct FailureCase {
  const char* what;
  std::vector<FileSpec> before;
  std::string message;
  std::string filekill;  // "<absent>" when it must not exist, else its exact bytes
  Listing after;
};

const FailureCase kFailureCases[] = {
    {"Files.lst missing: nothing changes, the old record stays",
     {{"filekill.lst", "OLD.TXT\r\n"}, {"A.TXT", ""}},
     "File not found",
     "OLD.TXT\r\n",
     {"A.TXT 0", "filekill.lst 9"}},
    {"Files.lst missing and no record: none is made",
     {{"A.TXT", ""}},
     "File not found",
     "<absent>",
     {"A.TXT 0"}},
    {"filekill.lst is a directory: nothing is deleted",
     {{"Files.lst", "A.TXT\r\n"}, {"A.TXT", ""}, {"filekill.lst/", ""}},
     "Path/File access error",
     "<absent>",
     {"A.TXT 0", "Files.lst 7", "filekill.lst/"}},
    {"an empty line: the names before it are deleted and recorded",
     {{"Files.lst", "A.TXT\r\n\r\nB.TXT\r\n"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "Bad file name or number",
     "A.TXT\r\n",
     {"B.TXT 0", "Files.lst 16", "filekill.lst 7"}},
    {"an extra CR LF at the end is an empty line",
     {{"Files.lst", "A.TXT\r\n\r\n"}, {"A.TXT", ""}},
     "Bad file name or number",
     "A.TXT\r\n",
     {"Files.lst 9", "filekill.lst 7"}},
    {"a line of blanks is a name, and names nothing",
     {{"Files.lst", "A.TXT\r\n   \r\n"}, {"A.TXT", ""}},
     "File not found",
     "A.TXT\r\n",
     {"Files.lst 12", "filekill.lst 7"}},
    {"an asterisk in a name",
     {{"Files.lst", "A.TXT\r\n*.TXT\r\n"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "Bad file name",
     "A.TXT\r\n",
     {"B.TXT 0", "Files.lst 14", "filekill.lst 7"}},
    {"a question mark in a name",
     {{"Files.lst", "B?.TXT\r\n"}, {"B1.TXT", ""}},
     "Bad file name",
     "",
     {"B1.TXT 0", "Files.lst 8", "filekill.lst 0"}},
    {"a tab in a name",
     {{"Files.lst", "A\tB.TXT\r\n"}},
     "Bad file name",
     "",
     {"Files.lst 9", "filekill.lst 0"}},
    {"a plus sign in a name",
     {{"Files.lst", "A+B.TXT\r\n"}},
     "Bad file name",
     "",
     {"Files.lst 9", "filekill.lst 0"}},
    {"a colon that is not the drive's",
     {{"Files.lst", "AB:C.TXT\r\n"}},
     "Bad file name",
     "",
     {"Files.lst 10", "filekill.lst 0"}},
    {"lines ended by LF alone are one name with the LFs in it",
     {{"Files.lst", "A.TXT\nB.TXT\n"}, {"A.TXT", ""}, {"B.TXT", ""}},
     "Bad file name",
     "",
     {"A.TXT 0", "B.TXT 0", "Files.lst 12", "filekill.lst 0"}},
    {"a path longer than 129 characters",
     {{"Files.lst", "A.TXT\r\n" + repeated("DIR\\", 40) + "X.TXT\r\n"}, {"A.TXT", ""}},
     "Bad file name",
     "A.TXT\r\n",
     {"Files.lst 174", "filekill.lst 7"}},
    {"a line longer than the longest string",
     {{"Files.lst", "A.TXT\r\n" + std::string(40000, 'N') + "\r\n"}, {"A.TXT", ""}},
     "Illegal function call",
     "A.TXT\r\n",
     {"Files.lst 40009", "filekill.lst 7"}},
    {"a directory that does not exist",
     {{"Files.lst", "A.TXT\r\nNODIR\\X.TXT\r\n"}, {"A.TXT", ""}},
     "Path not found",
     "A.TXT\r\n",
     {"Files.lst 20", "filekill.lst 7"}},
    {"a file used as a directory",
     {{"Files.lst", "A.TXT\\X.TXT\r\n"}, {"A.TXT", ""}},
     "Path not found",
     "",
     {"A.TXT 0", "Files.lst 13", "filekill.lst 0"}},
    {"a listed directory",
     {{"Files.lst", "A.TXT\r\nSUBDIR\r\n"}, {"A.TXT", ""}, {"subdir/", ""}},
     "Path/File access error",
     "A.TXT\r\n",
     {"Files.lst 15", "filekill.lst 7", "subdir/"}},
    {"filekill.lst listed while it is new and empty",
     {{"Files.lst", "A.TXT\r\nfilekill.lst\r\n"}, {"A.TXT", ""}},
     "File already open",
     "A.TXT\r\n",
     {"Files.lst 21", "filekill.lst 7"}},
    {"filekill.lst under another spelling of its path",
     {{"Files.lst", "A.TXT\r\nC:/Sub/../FILEKILL.LST\r\n"}, {"A.TXT", ""}, {"sub/", ""}},
     "File already open",
     "A.TXT\r\n",
     {"Files.lst 31", "filekill.lst 7", "sub/"}},
    {"a drive that does not exist",
     {{"Files.lst", "Q:A.TXT\r\n"}},
     "Device unavailable",
     "",
     {"Files.lst 9", "filekill.lst 0"}},
    {"a path on a drive that does not exist",
     {{"Files.lst", "Q:\\A.TXT\r\n"}},
     "Path not found",
     "",
     {"Files.lst 10", "filekill.lst 0"}},
    {"the NUL device has length 0 but cannot be deleted",
     {{"Files.lst", "NUL\r\n"}},
     "Path/File access error",
     "",
     {"Files.lst 5", "filekill.lst 0"}},
    {"the keyboard device refuses Random mode",
     {{"Files.lst", "kybd:\r\n"}},
     "Bad file mode",
     "",
     {"Files.lst 7", "filekill.lst 0"}},
    {"the screen device has no length",
     {{"Files.lst", "SCRN:\r\n"}},
     "Illegal function call",
     "",
     {"Files.lst 7", "filekill.lst 0"}},
    {"the console device refuses Random mode",
     {{"Files.lst", "CONS:\r\n"}},
     "Bad file mode",
     "",
     {"Files.lst 7", "filekill.lst 0"}},
    {"a printer port has no length",
     {{"Files.lst", "LPT1:\r\n"}},
     "Illegal function call",
     "",
     {"Files.lst 7", "filekill.lst 0"}},
    {"a serial port opens with length 0, and its name cannot be deleted",
     {{"Files.lst", "COM1:\r\n"}},
     "Bad file name",
     "",
     {"Files.lst 7", "filekill.lst 0"}},
    {"the PIPE device is not provided",
     {{"Files.lst", "PIPE:\r\n"}},
     "Device unavailable",
     "",
     {"Files.lst 7", "filekill.lst 0"}},
    {"a name two host files answer to is never guessed",
     {{"Files.lst", "EMPTY.TXT\r\n"}, {"Empty.txt", ""}, {"EMPTY.txt", ""}},
     "Path/File access error",
     "",
     {"EMPTY.txt 0", "Empty.txt 0", "Files.lst 11", "filekill.lst 0"}},
    {"LPT4 with a colon is a file name with a colon",
     {{"Files.lst", "LPT4:\r\n"}},
     "Bad file name",
     "",
     {"Files.lst 7", "filekill.lst 0"}},
};

TEST_F(SweepTest, Failures) {
  for (const auto& c : kFailureCases) {
    SCOPED_TRACE(c.what);
    fresh_dir();
    put(c.before);
    RunResult result = run();
    expect_report(result, c.message);
    // The marker is no file content, so it is compared as it stands; real contents are escaped
    // like the other side.
    EXPECT_EQ(bytes_of("filekill.lst"), c.filekill == "<absent>" ? c.filekill : escaped(c.filekill));
    // Shows what the message cannot: that files named after the failing line are still there and
    // that the failed open left no new file behind.
    EXPECT_EQ(dir().listing(), c.after);
  }
}

// The record is opened before the first listed file is handled, so a refusal there must leave
// A.TXT in place. Deleting first would lose files without a trace in the record.
TEST_F(SweepTest, ReadOnlyRecordCannotBeOpenedAndNothingIsDeleted) {
  put({{"Files.lst", "A.TXT\r\n"}, {"A.TXT", ""}, {"filekill.lst", "OLD\r\n"}});
  chmod((dir() / "filekill.lst").c_str(), 0444);

  RunResult result = run();

  expect_report(result, "Path/File access error");
  EXPECT_EQ(bytes_of("filekill.lst"), "OLD\\r\\n");
  EXPECT_TRUE(dir().exists("A.TXT"));
}

TEST_F(SweepTest, RecordHeldByAnotherProgramIsRefused) {
  put({{"Files.lst", "A.TXT\r\n"}, {"A.TXT", ""}, {"filekill.lst", "OLD\r\n"}});
  // Another process writing filekill.lst holds a lock on all of it.
  int fd = open((dir() / "filekill.lst").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Zeroed on purpose: start 0 and length 0 mean the whole file up to its end, however it grows,
  // and Linux demands a process id of 0 for this kind of lock.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // An F_OFD_SETLK lock belongs to the open file description and not to the process, and it
  // conflicts with locks and lock tests made through other descriptions, as kormix's are.
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0) << std::strerror(errno);

  RunResult result = run();
  // Comes after the run, because closing the descriptor gives up the lock and kormix would then
  // find the record free.
  close(fd);

  expect_report(result, "Permission denied");
  // The old bytes show that the refusal comes before the record is emptied.
  EXPECT_EQ(bytes_of("filekill.lst"), "OLD\\r\\n");
  EXPECT_TRUE(dir().exists("A.TXT"));
}

// Puts a lock on BUSY.TXT, the second name, so the run has one ordinary deletion behind it when it
// meets the busy file. The two kinds of lock stop it at different steps, which the two messages
// tell apart.
TEST_F(SweepTest, AnEmptyFileAnotherProgramHasOpenIsNeverDeleted) {
  const struct {
    const char* what;
    short lock;
    const char* message;
  } cases[] = {
      // Reading: kormix may measure it, but not delete it.
      {"held for reading", F_RDLCK, "Path/File access error"},
      // Writing: kormix may not even open it.
      {"held for writing", F_WRLCK, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_dir();
    put({{"Files.lst", "A.TXT\r\nBUSY.TXT\r\n"}, {"A.TXT", ""}, {"BUSY.TXT", ""}});
    // Opened for both reading and writing, since a read lock needs a descriptor open for reading
    // and a write lock one open for writing; one call then serves both rows.
    int fd = open((dir() / "BUSY.TXT").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = c.lock;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0) << std::strerror(errno);

    RunResult result = run();
    close(fd);

    expect_report(result, c.message);
    EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\\r\\n");
    // BUSY.TXT is still there and is not in the record, so a refused deletion writes no line.
    // Files.lst is 7 + 10 = 17 bytes.
    EXPECT_EQ(dir().listing(), (Listing{"BUSY.TXT 0", "Files.lst 17", "filekill.lst 7"}));
  }
}

TEST_F(SweepTest, AListedFifoIsRefusedWithoutWaitingOnIt) {
  put({{"Files.lst", "A.TXT\r\nQUEUE\r\n"}, {"A.TXT", ""}});
  ASSERT_EQ(mkfifo((dir() / "queue").c_str(), 0644), 0);
  RunOptions options;
  // Opening a FIFO can block until another process opens its other end, and here none does. The
  // limit turns such a wait into a failed test within five seconds.
  options.timeout = std::chrono::seconds(5);

  RunResult result = run({}, options);

  // The listed QUEUE finds the host's queue despite the case, so the access error is a refusal of
  // the FIFO itself and not of a missing name.
  expect_report(result, "Path/File access error");
  EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\\r\\n");
  EXPECT_TRUE(dir().exists("queue"));
}

// A record with a second name is never written through: the write would
// change the file under its other name too, possibly outside the drive.
TEST_F(SweepTest, AHardLinkedRecordIsRefusedAndLeftAsItIs) {
  TempDir outside;
  for (bool link_outside : {false, true}) {
    SCOPED_TRACE(link_outside ? "other name outside the drive" : "other name in the drive");
    fresh_dir();
    put({{"Files.lst", "A.TXT\r\nKILL2.LST\r\n"}, {"A.TXT", ""}, {"filekill.lst", "OLD.TXT\r\n"}});
    // The second name is KILL2.LST in the list, so the inside variant also offers kormix a listed
    // file that shares its data with the record.
    const auto other = link_outside ? outside / "kill2.lst" : dir() / "kill2.lst";
    // Creating a hard link fails when the name exists, so a leftover is cleared first; removing a
    // missing file does nothing.
    std::filesystem::remove(other);
    std::filesystem::create_hard_link(dir() / "filekill.lst", other);

    RunResult result = run();

    expect_report(result, "Path/File access error");
    EXPECT_EQ(bytes_of("filekill.lst"), "OLD.TXT\\r\\n");
    // Read directly, because the other name may lie outside the run's directory. Both names share
    // one set of bytes, so emptying or writing the record would show here.
    std::ifstream in(other, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "OLD.TXT\r\n");
    EXPECT_TRUE(dir().exists("A.TXT")) << "deleted without a record";
  }
}

// The read-only file stands between two ordinary ones: A.TXT before it is deleted and recorded,
// RO.TXT stops the run, and B.TXT is not reached. A name is recorded only once its deletion has
// worked, so RO.TXT is missing from the record.
TEST_F(SweepTest, ReadOnlyEmptyFileStaysAndIsNotRecorded) {
  put({{"Files.lst", "A.TXT\r\nRO.TXT\r\nB.TXT\r\n"}, {"A.TXT", ""}, {"RO.TXT", ""}, {"B.TXT", ""}});
  chmod((dir() / "RO.TXT").c_str(), 0444);

  RunResult result = run();

  expect_report(result, "Path/File access error");
  EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\\r\\n");
  EXPECT_EQ(dir().listing(), (Listing{"B.TXT 0", "Files.lst 22", "RO.TXT 0", "filekill.lst 7"}));
}

// Stores the text without its terminating NUL, so "0x2" takes 3 bytes and "0x22" takes 4. On
// failure it returns false and leaves the reason in errno for the caller to print.
bool set_dos_attributes(const std::filesystem::path& file, const char* value) {
  return setxattr(file.c_str(), "user.DOSATTRIB", value, std::strlen(value), 0) == 0;
}

TEST_F(SweepTest, HiddenAndSystemEmptyFilesAreNotFoundForDeletion) {
  const struct {
    const char* what;
    const char* attribute;
  } cases[] = {{"hidden", "0x2"}, {"system", "0x4"}, {"hidden and archive", "0x22"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_dir();
    put({{"Files.lst", "A.TXT\r\nH.TXT\r\n"}, {"A.TXT", ""}, {"H.TXT", ""}});
    // Ends the whole test and not just this row, since a file system without user attributes would
    // refuse the other rows as well.
    if (!set_dos_attributes(dir() / "H.TXT", c.attribute)) GTEST_SKIP() << "no user xattrs here: " << std::strerror(errno);

    RunResult result = run();

    // The hidden file can be opened and measured as empty, and only the search made for the
    // deletion misses it. That is why the message is "File not found" here but an access error for
    // a read-only file.
    expect_report(result, "File not found");
    EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\\r\\n");
    EXPECT_EQ(dir().listing(), (Listing{"Files.lst 14", "H.TXT 0", "filekill.lst 7"}));
  }
}

TEST_F(SweepTest, LinksNeverLeadOutOfTheDirectoryAndOnlyTheLinkIsDeleted) {
  TempDir outside;
  outside.write("empty.txt", "");
  put({{"Files.lst", "INSIDE.TXT\r\nOUTSIDE.TXT\r\n"}, {"target.txt", ""}});
  // The links have lower-case names and the list upper-case ones, so links too are found in
  // another case. This target is relative and stays inside; the next is absolute and leads out.
  std::filesystem::create_symlink("target.txt", dir() / "inside.txt");
  std::filesystem::create_symlink(outside / "empty.txt", dir() / "outside.txt");

  RunResult result = run();

  // The link inside is followed to measure its empty target, and then the
  // link itself is deleted; the one that leads out is refused.
  expect_report(result, "Path/File access error");
  EXPECT_EQ(bytes_of("filekill.lst"), "INSIDE.TXT\\r\\n");
  // inside.txt is gone while target.txt remains, so the deletion took the link and not what it
  // points to. Files.lst is 12 + 13 = 25 bytes, and the record holds the first line only.
  EXPECT_EQ(dir().listing(), (Listing{"Files.lst 25", "filekill.lst 12",
                                      "outside.txt -> " + (outside / "empty.txt").string(), "target.txt 0"}));
  EXPECT_EQ(outside.listing(), (Listing{"empty.txt 0"}));
}

}  // namespace
}  // namespace kormix::e2e
