/*
 * Checks reading and writing of text lines over numbered file channels, against a real temporary
 * directory with a fault double placed in front of it. The reading tests write raw bytes to a host
 * file, open it on a channel and compare the lines and end-of-file answers that come back. The
 * writing tests go the other way and look at the host file while bytes are still waiting in the
 * channel's 512-byte buffer. Many tests also count DOS calls or make a chosen call fail, so they
 * depend on the exact order of polls, reads, writes and the close.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "runtime/files/channels.h"
#include "runtime/files/text_lines.h"
#include "runtime/files_test_support.h"

namespace kormix::runtime::files_testing {
namespace {

using testing::DosFunction;
namespace dos_error = platform::dos_error;

// Goes in the third argument of open_channel, where the heap test passes 30000 as a record size.
constexpr int16_t kNone = -1;

class LinesTest : public FilesTest {
 protected:
  // Every line of the file, read as the program reads its lists.
  std::vector<std::string> read_all(const std::string& host_name) {
    // Channel 1 has to be free on entry. It is closed again before the return, so one test can
    // call this for many files in turn.
    open_channel(name(host_name), 1, kNone, OpenMode::Input);
    std::vector<std::string> lines;
    StringDescriptor line;
    // The end has to be asked for before each read, because a read past the end raises
    // kInputPastEndOfFile. The answer is 0 while a line remains and -1 at the end.
    while (at_end_of_file(1) == 0) {
      read_line(1, name(""), 1, line);
      // The bytes are copied into a std::string of their own, since the next read_line puts its
      // text into the same descriptor.
      lines.emplace_back(view(line));
    }
    clear_string(line);
    close_one(1);
    return lines;
  }

  // Reads from a channel that is already open and leaves it open, so a test can look at counters
  // and status between two lines. An error from read_line passes through to the caller's raised().
  std::string read_one(int16_t channel) {
    StringDescriptor line;
    read_line(channel, name(""), 1, line);
    // The copy has to be made before clear_string gives up the text that the view points at.
    std::string text(view(line));
    clear_string(line);
    return text;
  }
};

using Lines = std::vector<std::string>;

// The rules behind the table: a CR ends a line and takes a directly following LF with it, an LF
// elsewhere is data, and a CR right after an LF is data too. In "A\n\r\rB" the first CR follows
// the LF and stays in the line, the second ends it, which gives "A\n\r" and "B". Ctrl-Z ends the
// file wherever it stands. NUL bytes vanish before these rules apply, so an LF, a NUL and a CR
// count as LF CR.
TEST_F(LinesTest, ReadsLinesByTheTextRules) {
  struct FormatCase {
    const char* what;
    std::string data;
    Lines lines;
  };
  // Built from a count and a character, because a std::string made from the literal "\0" would
  // stop at the NUL and be empty.
  const std::string nul(1, '\0');
  const FormatCase cases[] = {
      {"empty file", "", {}},
      {"only a Ctrl-Z", "\x1A", {}},
      {"one name, no terminator", "NAME", {"NAME"}},
      {"CR LF lines", "A\r\nB\r\n", {"A", "B"}},
      {"CR alone", "A\rB\r", {"A", "B"}},
      {"CR LF then Ctrl-Z", "A\r\nB\r\n\x1A", {"A", "B"}},
      {"text after Ctrl-Z", "A\r\n\x1A" "B\r\n", {"A"}},
      {"Ctrl-Z inside a line", "AB\x1A" "CD\r\nEF", {"AB"}},
      {"LF alone joins lines", "A\nB\nC", {"A\nB\nC"}},
      {"CR after LF is data", "A\n\rB\r\nC", {"A\n\rB", "C"}},
      {"CR after a run of LFs", "A\n\n\rB", {"A\n\n\rB"}},
      {"second CR after LF CR ends the line", "A\n\r\rB", {"A\n\r", "B"}},
      {"blank lines", "\r\n\r\nX", {"", "", "X"}},
      {"A CR CR B", "A\r\rB", {"A", "", "B"}},
      {"CR then another byte", "A\rB\r\n", {"A", "B"}},
      {"NUL bytes dropped", "A" + nul + "B\r\n" + nul + nul + "\r\n", {"AB", ""}},
      {"NUL between LF and CR", "A\n" + nul + "\rB", {"A\n\rB"}},
      {"blanks, tabs and high bytes kept", "  a b\t\xE9\xFF \r\n", {"  a b\t\xE9\xFF "}},
      {"last line ends in CR at the end", "A\r\nB\r", {"A", "B"}},
      {"extra CR LF at the end", "A\r\n\r\n", {"A", ""}},
      {"LF first", "\nA\r\n", {"\nA"}},
      {"rule bytes after the eighth byte",
       "ABCDEFGHIJ\nKLMNOPQRS\r\nTUVWXYZ0123" + nul + "45\r\nABCDEFGH\tIJKLMNOPQ\rABCDEFGHIJKLMNOP\x1AQ",
       {"ABCDEFGHIJ\nKLMNOPQRS", "TUVWXYZ012345", "ABCDEFGH\tIJKLMNOPQ", "ABCDEFGHIJKLMNOP"}},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("list.txt", c.data);
    EXPECT_EQ(read_all("list.txt"), c.lines);
  }
}

// The lengths lie around the 512-byte block: 510 letters and CR LF fill it exactly, 511 push the
// LF into the second block, and 512 push out the whole terminator. 32767 is the longest line that
// can be read; one byte more raises an error in the test after next.
TEST_F(LinesTest, LongLinesComeBackWhole) {
  for (std::size_t length : {254u, 255u, 256u, 509u, 510u, 511u, 512u, 513u, 1000u, 4000u, 32767u}) {
    SCOPED_TRACE(length);
    std::string line;
    // 512 is no multiple of 26, so the second block begins with 'S' and not with 'A'. Blocks
    // joined in the wrong order or read twice therefore change the text.
    for (std::size_t i = 0; i < length; ++i) line += static_cast<char>('A' + i % 26);
    write_file("list.txt", line + "\r\nNEXT\r\n");
    // NEXT shows that the terminator was used up completely. An LF left over from the long line
    // would turn up as "\nNEXT".
    EXPECT_EQ(read_all("list.txt"), (Lines{line, "NEXT"}));
  }
}

TEST_F(LinesTest, TerminatorAcrossABlockBoundaryIsOne) {
  // The CR is byte 511 and the LF byte 512 of the file.
  std::string first(511, 'x');
  // The reader meets the CR with its buffer used up and has to fetch the next block to find the
  // LF. Without that the second line would be "\nY".
  write_file("list.txt", first + "\r\nY\r\n");
  EXPECT_EQ(read_all("list.txt"), (Lines{first, "Y"}));
  std::string spanning(700, 'z');
  // Here the long line starts at offset 4 and ends at 703, so it begins in the middle of one block
  // and is finished from the next.
  write_file("list.txt", "AB\r\n" + spanning + "\r\n");
  EXPECT_EQ(read_all("list.txt"), (Lines{"AB", spanning}));
  // A short line whose CR ends the block and whose LF begins the next one,
  // and one whose CR LF are the last two bytes of the block.
  std::string filler(505, 'f');
  // The filler and its CR LF take 507 bytes, so ABCD lies at offsets 507 to 510, its CR at 511 and
  // its LF at 512.
  write_file("list.txt", filler + "\r\nABCD\r\nEF\r\n");
  EXPECT_EQ(read_all("list.txt"), (Lines{filler, "ABCD", "EF"}));
  // One letter fewer moves the CR to offset 510 and the LF to 511. The next block then starts with
  // the E of the last line, which must not be taken for part of a terminator.
  write_file("list.txt", filler + "\r\nABC\r\nEF\r\n");
  EXPECT_EQ(read_all("list.txt"), (Lines{filler, "ABC", "EF"}));
}

TEST_F(LinesTest, JoinBeyondTheLongestStringGives5) {
  write_file("list.txt", std::string(32768, 'q') + "\r\n");
  open_channel(name("list.txt"), 1, kNone, OpenMode::Input);
  StringDescriptor line;
  EXPECT_EQ(raised([&] { read_line(1, name(""), 1, line); }), error::kIllegalFunctionCall);
  // The failed read hands over no partial text; the descriptor is as empty as before.
  EXPECT_EQ(line.length, 0);
}

// The line is shorter than the string space, 1500 bytes against 2048, and the read still fails: it
// needs more room than the finished text takes.
TEST_F(LinesTest, LineThatDoesNotFitTheStringSpaceGives14) {
  RunTimeOptions small;
  small.string_space_size = 2048;
  // restart deletes the temporary directory and makes a new one, so the file has to be written
  // after it.
  restart(small);
  write_file("list.txt", std::string(1500, 'q') + "\r\n");
  open_channel(name("list.txt"), 1, kNone, OpenMode::Input);
  StringDescriptor line;
  EXPECT_EQ(raised([&] { read_line(1, name(""), 1, line); }), error::kOutOfStringSpace);
}

TEST_F(LinesTest, ReadsOncePerBlockAndNotAtAllAfterTheEnd) {
  const std::string line(98, 'n');  // 100 bytes with CR LF
  std::string data;
  for (int i = 0; i < 15; ++i) data += line + "\r\n";  // 1500 bytes: 3 blocks
  write_file("list.txt", data);
  open_channel(name("list.txt"), 1, kNone, OpenMode::Input);
  // From here on the Read counter follows the blocks: 512, 512 and 476 bytes make up the 1500, and
  // a fourth read returns nothing.
  fault().reset_counters();
  EXPECT_EQ(at_end_of_file(1), 0);
  EXPECT_EQ(fault().calls(DosFunction::Read), 1);
  // The first question filled the buffer. Asking again is answered from it and uses up no byte.
  EXPECT_EQ(at_end_of_file(1), 0);
  EXPECT_EQ(fault().calls(DosFunction::Read), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_one(1), line);
  // 500 bytes used; the look-ahead of the next test stays inside the block.
  int before = fault().total_calls() - fault().calls(DosFunction::PendingTermination);
  EXPECT_EQ(at_end_of_file(1), 0);
  // at_end_of_file polls for a termination request on its way, so those polls are taken out of the
  // total. What is left must not grow, which rules out other DOS calls as well as reads.
  EXPECT_EQ(fault().total_calls() - fault().calls(DosFunction::PendingTermination), before);
  // The sixth line covers offsets 500 to 599 and so crosses into the second block.
  for (int i = 5; i < 15; ++i) {
    ASSERT_EQ(at_end_of_file(1), 0);
    EXPECT_EQ(read_one(1), line);
  }
  EXPECT_EQ(fault().calls(DosFunction::Read), 3);
  EXPECT_EQ(at_end_of_file(1), -1);
  EXPECT_EQ(fault().calls(DosFunction::Read), 4);  // the one that delivers 0 bytes
  before = fault().total_calls() - fault().calls(DosFunction::PendingTermination);
  EXPECT_EQ(at_end_of_file(1), -1);
  // Once the end is known, a failing read and further questions are answered without going back to
  // DOS.
  EXPECT_EQ(raised([&] { read_one(1); }), error::kInputPastEndOfFile);
  EXPECT_EQ(at_end_of_file(1), -1);
  EXPECT_EQ(fault().total_calls() - fault().calls(DosFunction::PendingTermination), before);
}

// The file has 2004 bytes, so a second block exists. The Ctrl-Z at offset 3 ends the input all the
// same, and the block with the remaining letters is not fetched.
TEST_F(LinesTest, CtrlZEndIsFinalWithoutFurtherReads) {
  write_file("list.txt", "A\r\n\x1A" + std::string(2000, 'B'));
  open_channel(name("list.txt"), 1, kNone, OpenMode::Input);
  EXPECT_EQ(at_end_of_file(1), 0);
  EXPECT_EQ(read_one(1), "A");
  EXPECT_EQ(at_end_of_file(1), -1);
  EXPECT_EQ(at_end_of_file(1), -1);
  EXPECT_EQ(fault().calls(DosFunction::Read), 1);
  // The end is kept in the channel's status: the cleared DataRemains bit goes with the answer -1.
  EXPECT_EQ(channel_table().find(1)->status & ChannelStatus::DataRemains, 0);
}

// A number that is out of range or belongs to no open channel gives kBadFileNameOrNumber. An open
// channel of the wrong mode gives kBadFileMode.
TEST_F(LinesTest, ChannelAndModeErrors) {
  write_file("in.txt", "A\r\n");
  open_channel(name("in.txt"), 1, kNone, OpenMode::Input);
  open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
  open_channel(name("rnd.txt"), 3, kNone, OpenMode::Random);
  StringDescriptor line;
  StringDescriptor& text = name("X");
  struct ModeCase {
    const char* what;
    std::function<void()> action;
    uint16_t code;
  };
  const ModeCase cases[] = {
      {"eof of channel 0", [] { at_end_of_file(0); }, error::kBadFileNameOrNumber},
      {"eof of channel 256", [] { at_end_of_file(256); }, error::kBadFileNameOrNumber},
      {"eof of a closed channel", [] { at_end_of_file(9); }, error::kBadFileNameOrNumber},
      {"eof of an output channel", [] { at_end_of_file(2); }, error::kBadFileMode},
      {"read of channel 0", [&] { read_line(0, name(""), 1, line); }, error::kBadFileNameOrNumber},
      {"read of channel 256", [&] { read_line(256, name(""), 1, line); }, error::kBadFileNameOrNumber},
      {"read of a closed channel", [&] { read_line(9, name(""), 1, line); }, error::kBadFileNameOrNumber},
      {"read of an output channel", [&] { read_line(2, name(""), 1, line); }, error::kBadFileMode},
      {"read of a random channel", [&] { read_line(3, name(""), 1, line); }, error::kBadFileMode},
      {"write to channel 0", [&] { write_line(0, text); }, error::kBadFileNameOrNumber},
      {"write to channel -1", [&] { write_line(-1, text); }, error::kBadFileNameOrNumber},
      {"write to a closed channel", [&] { write_line(9, text); }, error::kBadFileNameOrNumber},
      {"write to an input channel", [&] { write_line(1, text); }, error::kBadFileMode},
      {"write to a random channel", [&] { write_line(3, text); }, error::kBadFileMode},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raised(c.action), c.code);
  }
  // The refused calls used up nothing of the input channel, so its first line is still there.
  EXPECT_EQ(read_one(1), "A");
  // Output waits in the buffer, so the channels have to be closed before the empty file proves
  // that no refused call left bytes behind.
  close_all_channels();
  EXPECT_EQ(read_file("out.txt"), "");
}

// A plain access-denied error becomes kPathFileAccessError. The extended error can refine it to
// kPermissionDenied for sharing and lock violations, but under version 2.11 it has no effect: DOS
// offers extended errors from version 3 on.
TEST_F(LinesTest, ReadFailureRaisesAndLeavesTheChannelOpen) {
  struct ReadFailCase {
    std::optional<uint16_t> extended;
    platform::DosVersion version;
    uint16_t code;
  };
  const ReadFailCase cases[] = {
      {{}, {5, 0}, error::kPathFileAccessError},
      {dos_error::kSharingViolation, {5, 0}, error::kPermissionDenied},
      {dos_error::kLockViolation, {3, 30}, error::kPermissionDenied},
      {dos_error::kLockViolation, {2, 11}, error::kPathFileAccessError},
  };
  write_file("in.txt", "A\r\nB\r\n");
  for (const ReadFailCase& c : cases) {
    SCOPED_TRACE(c.code);
    open_channel(name("in.txt"), 1, kNone, OpenMode::Input);
    fault().clear_rules();
    fault().set_version(c.version);
    // Count::AllCalls numbers the rule by all DOS calls and not by reads alone, so the 1 given
    // here is only a start value that rule.nth replaces with the running total.
    testing::FaultRule& rule = fault().fail(DosFunction::Read, 1, dos_error::kAccessDenied, testing::Times::Once,
                                            testing::Count::AllCalls);
    rule.nth = fault().total_calls() + 2;  // the read after the termination poll
    if (c.extended) rule.extended_error = *c.extended;
    EXPECT_EQ(raised([] { at_end_of_file(1); }), c.code);
    EXPECT_TRUE(is_open(1));
    // The rule fires once, so the same question now succeeds. Reading "A" shows that the failed
    // read lost no input.
    EXPECT_EQ(at_end_of_file(1), 0);
    EXPECT_EQ(read_one(1), "A");
    close_one(1);
  }
}

// The refusal that gives kPathFileAccessError on a disk file is reported as a device error here.
TEST_F(LinesTest, ReadFailureOnACharacterDeviceGives57) {
  open_channel(name("NUL"), 1, kNone, OpenMode::Input);
  fault().fail(DosFunction::Read, 1, dos_error::kAccessDenied);
  EXPECT_EQ(raised([] { at_end_of_file(1); }), error::kDeviceIoError);
  EXPECT_TRUE(is_open(1));
  EXPECT_EQ(at_end_of_file(1), -1);  // NUL has no input
}

TEST_F(LinesTest, CriticalErrorDuringAReadRaisesItsError) {
  write_file("in.txt", "A\r\n");
  open_channel(name("in.txt"), 1, kNone, OpenMode::Input);
  // This failure arrives through the critical error handler that the fixture installs, and the
  // error raised follows from the critical code.
  fault().fail_critical(DosFunction::Read, 1, {false, 0, platform::critical_code::kReadFault});
  EXPECT_EQ(raised([] { at_end_of_file(1); }), error::kDeviceIoError);
  EXPECT_TRUE(is_open(1));
}

TEST_F(LinesTest, WritesLinesWithCrLfInBlocksOf512) {
  open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
  std::string expected;
  // 600 bytes: 60 lines of 8 bytes and CR LF.
  for (int i = 0; i < 60; ++i) {
    std::string text = "LINE" + std::to_string(1000 + i);
    write_line(2, name(text));
    expected += text + "\r\n";
    std::size_t written = expected.size() > 512 ? 512 : 0;
    ASSERT_EQ(read_file("out.txt").size(), written) << "after line " << i;
  }
  EXPECT_EQ(fault().calls(DosFunction::Write), 2);  // the truncation and the first block
  close_one(2);
  // The close writes the remaining 88 bytes as one short block.
  EXPECT_EQ(fault().calls(DosFunction::Write), 3);
  EXPECT_EQ(read_file("out.txt"), expected);
}

// A full buffer is not written at once but only when another byte needs room. The CR of the empty
// line is that byte, and its CR LF then waits for the close.
TEST_F(LinesTest, FirstBlockReachesTheDiskWhenThe513thByteArrives) {
  open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
  write_line(2, name(std::string(510, 'a')));  // exactly 512 bytes waiting
  EXPECT_EQ(read_file("out.txt"), "");
  write_line(2, name(""));
  EXPECT_EQ(read_file("out.txt").size(), 512u);
  close_one(2);
  EXPECT_EQ(read_file("out.txt"), std::string(510, 'a') + "\r\n\r\n");
}

// Bytes that have a meaning on input, such as Ctrl-Z, CR LF and NUL, go to a disk file as they
// are. Opening for output empties the file, so each case starts afresh.
TEST_F(LinesTest, WrittenTextIsUnchangedWhateverItHolds) {
  const std::string nul(1, '\0');
  const std::string texts[] = {"", std::string(1000, 'w'), "a\x1A" "b", "\r\n", "tab\there" + nul + "\xFF"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
    write_line(2, name(text));
    close_one(2);
    EXPECT_EQ(read_file("out.txt"), text + "\r\n");
  }
}

TEST_F(LinesTest, WriteLineReleasesATemporaryText) {
  open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
  std::string text = "TEMP";
  StringDescriptor& temporary = make_temporary(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(is_temporary(temporary));
  write_line(2, temporary);
  // write_line releases a temporary it is given, so the caller must not use the descriptor's text
  // afterwards.
  EXPECT_EQ(temporary.length, 0);
  // All 20 temporaries are free again.
  for (int i = 0; i < 20; ++i) make_temporary(3);
  release_all_temporaries();
  close_one(2);
  EXPECT_EQ(read_file("out.txt"), "TEMP\r\n");
}

TEST_F(LinesTest, ColumnFollowsTheBytesWritten) {
  open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
  FileChannel& channel = *channel_table().find(2);
  write_byte(channel, 'a');
  write_byte(channel, '\t');
  write_byte(channel, 'b');
  // The tab does not count, so 'a' and 'b' give 2.
  EXPECT_EQ(channel.column, 2);
  write_byte(channel, '\r');
  EXPECT_EQ(channel.column, 0);
  // The counter wraps: 255 bytes take it to 255 and the 256th back to 0.
  for (int i = 0; i < 256; ++i) write_byte(channel, 'x');
  EXPECT_EQ(channel.column, 0);  // 8-bit
  write_line(2, name("y"));
  EXPECT_EQ(channel.column, 0);
}

TEST_F(LinesTest, ShortWriteGivesDiskFullAndRemovesTheChannel) {
  open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
  write_line(2, name("first"));
  // 7 bytes of the first line and 505 of this one fill the buffer exactly, so the next line forces
  // the block out.
  write_line(2, name(std::string(503, 'a')));
  fault().reset_counters();
  fault().short_write(2, 100);  // the first write is the truncation
  // Of the 100 bytes that reach the disk, 7 are the whole first line and 93 belong to the long
  // one. The file is cut back to 7 bytes, and the channel is closed and removed before the error
  // is raised.
  EXPECT_EQ(raised([&] { write_line(2, name("next")); }), error::kDiskFull);
  EXPECT_FALSE(is_open(2));
  EXPECT_EQ(fault().calls(DosFunction::Close), 1);
  // The front of the long line that reached the disk is cut off again.
  EXPECT_EQ(read_file("out.txt"), "first\r\n");
  EXPECT_EQ(raised([&] { write_line(2, name("more")); }), error::kBadFileNameOrNumber);
}

// A write that comes up short, or fails, leaves the record with the whole
// lines that reached the disk and nothing of the line it cut: the bytes of
// a short write count, also a CR LF split between two blocks.
TEST_F(LinesTest, AFailedWriteLeavesOnlyTheWholeLinesOnTheDisk) {
  // Lines of 13 bytes: 39 and 5 bytes of the 40th fill the first block. Of
  // 80 lines the second block is written by a line, of 40 by the close.
  std::vector<std::string> names;
  // NAME100.TXT has 11 characters, 13 with CR LF. 80 lines make 1040 bytes, enough to push out a
  // second full block, while 40 lines make 520 and leave 8 bytes for the close.
  for (int i = 0; i < 80; ++i) names.push_back("NAME" + std::to_string(100 + i) + ".TXT");
  const std::vector<std::string> forty(names.begin(), names.begin() + 40);
  // A first line whose CR is the last byte of the first block.
  const std::vector<std::string> split = {std::string(511, 'L'), "B", "C"};
  enum Fault { Short, Critical, Refused };
  struct Case {
    const char* what;
    const std::vector<std::string>* lines;
    Fault fault;
    int write;         // the block whose write fails
    uint16_t count;    // what a short write puts on the disk
    std::size_t kept;  // the bytes of the lines that stay
    uint16_t code;
  };
  // The bytes kept are the last line end at or below what reached the disk. Of 100 bytes seven
  // lines stay, 7 x 13 = 91; with 90 the seventh line lacks its LF, so 78 stay. In the second
  // block 512 + 3 = 515 falls short of the 40th line's end at 520, so 507 stay. The split line
  // needs byte 513, its LF, or nothing of it is kept.
  const Case cases[] = {
      {"short inside a name", &names, Short, 1, 100, 91, error::kDiskFull},
      {"short right after a CR", &names, Short, 1, 90, 78, error::kDiskFull},
      {"short right after a line end", &names, Short, 1, 91, 91, error::kDiskFull},
      {"nothing written", &names, Short, 1, 0, 0, error::kDiskFull},
      {"the second block cut inside a name", &names, Short, 2, 3, 507, error::kDiskFull},
      {"short at the close", &forty, Short, 2, 3, 507, error::kDiskFull},
      {"the second block short of its first byte, the LF", &split, Short, 2, 0, 0, error::kDiskFull},
      {"the second block with the LF alone", &split, Short, 2, 1, 513, error::kDiskFull},
      {"a device failure on the second block", &names, Critical, 2, 0, 507, error::kDeviceFault},
      {"a device failure at the close", &forty, Critical, 2, 0, 507, error::kDeviceFault},
      {"a refused second block", &names, Refused, 2, 0, 507, error::kPathFileAccessError},
      {"a refused block at the close", &forty, Refused, 2, 0, 507, error::kPathFileAccessError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string all;
    for (const std::string& line : *c.lines) all += line + "\r\n";
    open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
    fault().clear_rules();
    fault().reset_counters();
    const int nth = c.write + 1;  // the first write is the cut at the open position
    switch (c.fault) {
      case Short:
        fault().short_write(nth, c.count);
        break;
      case Critical:
        fault().fail_critical(DosFunction::Write, nth, {false, 0, platform::critical_code::kWriteFault});
        break;
      case Refused:
        fault().fail(DosFunction::Write, nth, dos_error::kAccessDenied);
        break;
    }
    // The close belongs inside the action, because for the short lists the failing block is
    // written only there.
    EXPECT_EQ(raised([&] {
                for (const std::string& line : *c.lines) write_line(2, name(line));
                close_one(2);
              }),
              c.code);
    // Whatever closes the channel now (the end of the run) leaves the cut as it is.
    close_all_channels();
    EXPECT_EQ(read_file("out.txt"), all.substr(0, c.kept));
  }
}

// Unlike a short write, a refused one keeps the channel usable. The 512 waiting bytes are dropped,
// not tried again, so the file later holds the last line alone.
TEST_F(LinesTest, WriteFailureRaisesAndLeavesTheChannelOpen) {
  open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
  write_line(2, name(std::string(510, 'a')));
  testing::FaultRule& rule = fault().fail(DosFunction::Write, 2, dos_error::kAccessDenied);
  rule.extended_error = dos_error::kSharingViolation;
  EXPECT_EQ(raised([&] { write_line(2, name("next")); }), error::kPermissionDenied);
  EXPECT_TRUE(is_open(2));
  // The waiting block and the failed line were given up; what follows is written.
  write_line(2, name("after"));
  close_one(2);
  EXPECT_EQ(read_file("out.txt"), "after\r\n");
}

// A device channel holds nothing back: each byte is a write of its own, opening adds no truncation
// write, and the close finds nothing left to send.
TEST_F(LinesTest, CharacterDeviceOutputIsFlushedByteByByteAndDropsCtrlZ) {
  open_channel(name("NUL"), 2, kNone, OpenMode::Output);
  write_line(2, name("AB\x1A" "C"));
  EXPECT_EQ(fault().calls(DosFunction::Write), 5);  // A, B, C, CR, LF
  EXPECT_EQ(channel_table().find(2)->column, 0);
  close_one(2);
  EXPECT_EQ(fault().calls(DosFunction::Write), 5);
}

TEST_F(LinesTest, CharacterDeviceShortWriteGives57ButTheConsoleMayDropOneByte) {
  open_channel(name("NUL"), 2, kNone, OpenMode::Output);
  // The device takes 0 of 1 byte. On a disk file this would be kDiskFull; here it is the device
  // error, but the channel is removed in the same way.
  fault().short_write(1, 0);
  EXPECT_EQ(raised([&] { write_line(2, name("A")); }), error::kDeviceIoError);
  EXPECT_FALSE(is_open(2));
  fault().clear_rules();
  open_channel(name("CON"), 3, kNone, OpenMode::Output);
  // The exception for lost bytes belongs to channels with this status bit, so the rest of the test
  // means nothing without it.
  ASSERT_NE(channel_table().find(3)->status & ChannelStatus::ConsoleOutput, 0);
  // FromThenOn makes each of the seven writes for "quiet" and its CR LF come up short, and none
  // may raise an error.
  fault().short_write(1, 0, testing::Times::FromThenOn);
  write_line(3, name("quiet"));
  EXPECT_TRUE(is_open(3));
  close_one(3);
}

TEST_F(LinesTest, WriteFailureOnACharacterDeviceGives57) {
  open_channel(name("NUL"), 2, kNone, OpenMode::Output);
  testing::FaultRule& rule = fault().fail(DosFunction::Write, 1, dos_error::kAccessDenied);
  // On a disk file this extended error would lead to kPermissionDenied; on a device it changes
  // nothing.
  rule.extended_error = dos_error::kSharingViolation;
  EXPECT_EQ(raised([&] { write_line(2, name("AB")); }), error::kDeviceIoError);
  EXPECT_TRUE(is_open(2));
  write_line(2, name("CD"));
  close_one(2);
}

TEST_F(LinesTest, CharacterDeviceInputTakesCtrlZAsData) {
  open_channel(name("NUL"), 1, kNone, OpenMode::Input);
  FileChannel& channel = *channel_table().find(1);
  // NUL delivers no input, so the Ctrl-Z is placed in the buffer by hand, with count and position
  // set as after a read of one byte.
  channel.buffer[0] = 0x1A;
  channel.buffer_count = 1;
  channel.buffer_position = 0;
  EXPECT_EQ(read_byte(channel), 0x1A);
  EXPECT_NE(channel.status & ChannelStatus::DataRemains, 0);
  // The buffer is used up now, so this call goes to the device, which has nothing to give.
  EXPECT_EQ(read_byte(channel), kEndOfData);
}

TEST_F(LinesTest, PendingTerminationEndsTheRunBeforeAnyRead) {
  write_file("in.txt", "A\r\n");
  open_channel(name("in.txt"), 1, kNone, OpenMode::Input);
  // The request exists only in the double; no signal is sent to the test process. It stays pending
  // after the first exception, so the second call ends the same way.
  fault().set_pending_termination(SIGTERM);
  fault().reset_counters();
  try {
    at_end_of_file(1);
    ADD_FAILURE() << "no termination";
  } catch (const TerminationRequested& termination) {
    EXPECT_EQ(termination.signal, SIGTERM);
  }
  EXPECT_EQ(fault().calls(DosFunction::Read), 0);
  // Also before a channel number is looked at.
  try {
    // Channel 0 would otherwise raise kBadFileNameOrNumber, so the exception shows that the poll
    // comes first.
    at_end_of_file(0);
    ADD_FAILURE() << "no termination";
  } catch (const TerminationRequested& termination) {
    EXPECT_EQ(termination.signal, SIGTERM);
  }
}

}  // namespace
}  // namespace kormix::runtime::files_testing

namespace kormix::runtime::files_testing {
namespace {

class LineTemporariesTest : public FilesTest {};

TEST_F(LineTemporariesTest, ALongLineNeedsNoMoreThanTwoTemporaries) {
  write_file("list.txt", std::string(1000, 'L') + "\r\n" + std::string(1000, 'M') + "\r\n");
  open_channel(name("list.txt"), 1, kNone, OpenMode::Input);
  // Of the 20 temporaries 18 are taken, and the two left are enough for a line that spans several
  // blocks.
  for (int i = 0; i < 18; ++i) make_temporary(1);
  StringDescriptor line;
  read_line(1, name(""), 1, line);
  EXPECT_EQ(view(line), std::string(1000, 'L'));
  make_temporary(1);  // 19 in use: a join finds no second one
  EXPECT_EQ(raised([&] { read_line(1, name(""), 1, line); }), error::kStringFormulaTooComplex);
  // The failed read leaves the earlier text in the descriptor, so a result is assigned only once
  // the whole line is there.
  EXPECT_EQ(view(line), std::string(1000, 'L'));
  clear_string(line);
}

}  // namespace
}  // namespace kormix::runtime::files_testing
