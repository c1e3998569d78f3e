/*
 * Exercises numbered file channels from open to close, on real host files and with DOS calls made
 * to fail on purpose. Most checks run a channel function through raised, which yields the run-time
 * error code or 0, and then look at channel_table, the host file and the call counts in fault().
 * That fault state is shared by the steps of a test: rules last until clear_rules and counts run
 * until reset_counters, so a loop that arms failures clears both each time. Output channels hold
 * lines back until a flush, and the first flush also cuts off the old contents, which explains
 * many expected sizes and write counts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/files/channels.h"
#include "runtime/files/text_lines.h"
#include "runtime/files_test_support.h"

namespace kormix::runtime::files_testing {
namespace {

using testing::DosFunction;
using testing::Times;
namespace dos_error = platform::dos_error;

// Passed as the record length when none is given: Input and Output then get a 512-byte buffer on a
// disk file and Random gets 128. It is the one negative value accepted, as -2 is refused with an
// illegal function call.
constexpr int16_t kNone = -1;

class ChannelsTest : public FilesTest {};

TEST_F(ChannelsTest, OpensInEachModeOnRealFiles) {
  write_file("present.txt", "0123456789");
  std::filesystem::create_directory(path("dir"));
  struct OpenCase {
    const char* name;
    OpenMode mode;
    uint16_t code;
    // Compared only for plain names in the test directory; rows with a wildcard, path, drive or
    // comma skip that check.
    bool exists_after;
    int32_t length;  // when opened
  };
  // The code depends on where a name goes wrong. A wildcard in the last part is a bad file name,
  // while one in a directory part is path not found. On drive Q, a name without a root backslash
  // gives device unavailable and the rooted form gives path not found. A missing file is an error
  // for Input, but Output and Random create it.
  const OpenCase cases[] = {
      {"PRESENT.TXT", OpenMode::Input, 0, true, 10},
      {"present.txt", OpenMode::Random, 0, true, 10},
      {"MISSING.TXT", OpenMode::Input, error::kFileNotFound, false, 0},
      {"NEWOUT.TXT", OpenMode::Output, 0, true, 0},
      {"NEWRND.TXT", OpenMode::Random, 0, true, 0},
      {"NODIR\\A.TXT", OpenMode::Input, error::kPathNotFound, false, 0},
      {"NODIR\\B.TXT", OpenMode::Output, error::kPathNotFound, false, 0},
      {"NODIR\\C.TXT", OpenMode::Random, error::kPathNotFound, false, 0},
      {"DIR", OpenMode::Random, error::kPathFileAccessError, true, 0},
      {"DIR", OpenMode::Input, error::kPathFileAccessError, true, 0},
      {"DIR", OpenMode::Output, error::kPathFileAccessError, true, 0},
      {"*.TXT", OpenMode::Input, error::kBadFileName, false, 0},
      {"PRESENT.TX?", OpenMode::Random, error::kBadFileName, false, 0},
      {"DI*\\PRESENT.TXT", OpenMode::Input, error::kPathNotFound, false, 0},
      {"A,B", OpenMode::Random, error::kBadFileName, false, 0},
      {"Q:FILE", OpenMode::Random, error::kDeviceUnavailable, false, 0},
      {"Q:\\FILE", OpenMode::Random, error::kPathNotFound, false, 0},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(c.mode)));
    uint16_t code = raised([&] { open_channel(name(c.name), 1, kNone, c.mode); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(is_open(1), c.code == 0);
    if (code == 0) {
      EXPECT_EQ(channel_length(1), c.length);
      // Frees channel 1 for the next row, which would otherwise stop with the file already open
      // error.
      close_one(1);
    }
    std::string host = c.name;
    // Host files carry lower-case names, so NEWOUT.TXT has to be looked up as newout.txt. The
    // inner cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (host.find_first_of("*?\\:,") == std::string::npos) {
      EXPECT_EQ(exists(host), c.exists_after);
    }
  }
}

TEST_F(ChannelsTest, FillsTheRecordAsEachModeNeedsIt) {
  write_file("a.txt", "abc");
  open_channel(name("a.txt"), 1, kNone, OpenMode::Input);
  open_channel(name("b.txt"), 2, kNone, OpenMode::Output);
  open_channel(name("c.txt"), 3, kNone, OpenMode::Random);
  // An explicit record length becomes the buffer size, so channel 4 gets 64 bytes where channel 3,
  // without one, gets 128.
  open_channel(name("d.txt"), 4, 64, OpenMode::Random);
  struct RecordCase {
    int16_t channel;
    OpenMode mode;
    uint16_t buffer_size;
    uint8_t status;
    const char* file_name;
  };
  // TruncatePending is set on the Output channel alone, even though b.txt is new and has nothing
  // to cut off. The stored file name is the full upper-case DOS path, whatever case the caller
  // used.
  const RecordCase cases[] = {
      {1, OpenMode::Input, 512, ChannelStatus::DataRemains, "C:\\A.TXT"},
      {2, OpenMode::Output, 512, ChannelStatus::DataRemains | ChannelStatus::TruncatePending, "C:\\B.TXT"},
      {3, OpenMode::Random, 128, ChannelStatus::DataRemains, "C:\\C.TXT"},
      {4, OpenMode::Random, 64, ChannelStatus::DataRemains, "C:\\D.TXT"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.channel));
    FileChannel* channel = channel_table().find(static_cast<uint16_t>(c.channel));
    // An ASSERT rather than an EXPECT, because the checks below dereference the pointer.
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->mode, c.mode);
    EXPECT_EQ(channel->device, 0);
    EXPECT_EQ(channel->width, 255);
    EXPECT_EQ(channel->status, c.status);
    EXPECT_EQ(channel->buffer_size, c.buffer_size);
    EXPECT_EQ(channel->buffer.size(), c.buffer_size);
    EXPECT_EQ(channel->file_name, c.file_name);
    EXPECT_EQ(channel->buffer_count, 0u);
    EXPECT_EQ(channel->buffer_position, 0);
    EXPECT_EQ(channel->column, 0);
    // Disk files have an identity; the NUL device, tested further down, has none.
    EXPECT_TRUE(channel->identity.has_value());
  }
}

TEST_F(ChannelsTest, RefusesBadArgumentsInOrder) {
  write_file("a.txt", "x");
  open_channel(name("a.txt"), 7, kNone, OpenMode::Input);
  struct ArgumentCase {
    const char* what;
    const char* name;
    int16_t channel;
    int16_t record_length;
    uint16_t code;
  };
  // The rows fix the order of the checks: the name first, then the channel range, then whether the
  // channel is in use, then the record length. For example, A|B on channel 0 reports the name, and
  // channel 7 with record length 0 reports the open channel. other.txt does not exist, yet the
  // answer is still that channel 7 is taken.
  const ArgumentCase cases[] = {
      {"empty name, bad channel", "", 0, 0, error::kBadFileNameOrNumber},
      {"bad name before bad channel", "A|B", 0, kNone, error::kBadFileName},
      {"channel 0", "a.txt", 0, kNone, error::kBadFileNameOrNumber},
      {"channel 256", "a.txt", 256, kNone, error::kBadFileNameOrNumber},
      {"channel -3", "a.txt", -3, kNone, error::kBadFileNameOrNumber},
      {"channel in use, other name", "other.txt", 7, kNone, error::kFileAlreadyOpen},
      {"channel in use before record length", "a.txt", 7, 0, error::kFileAlreadyOpen},
      {"record length 0", "a.txt", 8, 0, error::kIllegalFunctionCall},
      {"record length -2", "a.txt", 8, -2, error::kIllegalFunctionCall},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.what);
    fault().reset_counters();
    EXPECT_EQ(raised([&] { open_channel(name(c.name), c.channel, c.record_length, OpenMode::Input); }), c.code);
    // Each refusal comes before DOS is asked to open anything, so a bad argument cannot leave a
    // handle behind.
    EXPECT_EQ(fault().calls(DosFunction::Open), 0);
    EXPECT_FALSE(is_open(8));
  }
  // The empty name is refused before anything else is looked at.
  fault().reset_counters();
  EXPECT_EQ(raised([&] { open_channel(name(""), 1, kNone, OpenMode::Input); }), error::kBadFileNameOrNumber);
  EXPECT_EQ(fault().total_calls(), 0);
  // 255 is the highest channel number accepted, as 256 is refused above, and 1 is the smallest
  // record length, as 0 is refused.
  open_channel(name("a.txt"), 255, 1, OpenMode::Input);
  EXPECT_EQ(channel_table().find(255)->buffer_size, 1);
}

TEST_F(ChannelsTest, RandomOpenOfAReadOnlyFileFallsBackToWeakerAccess) {
  write_file("ro.txt", "12345");
  make_read_only("ro.txt");
  open_channel(name("RO.TXT"), 3, kNone, OpenMode::Random);
  // The first two opens are denied by the read-only file and the third, asking for less access,
  // succeeds. The caller sees no error.
  EXPECT_EQ(fault().calls(DosFunction::Open), 3);
  EXPECT_EQ(channel_length(3), 5);
  close_one(3);
  EXPECT_EQ(read_file("ro.txt"), "12345");
  // Output has no such fallback to reading, so the same file is refused at once with a path/file
  // access error.
  EXPECT_EQ(raised([&] { open_channel(name("RO.TXT"), 2, kNone, OpenMode::Output); }), error::kPathFileAccessError);
}

TEST_F(ChannelsTest, OutputOpenRefusesAFileOpenOnAnyChannelUnderAnyFormOfItsPath) {
  std::filesystem::create_directory(path("sub"));
  write_file("sub/list.txt", "data");
  write_file("plain", "data");
  // A hard link and a symbolic link reach the same file under names that share no text with it.
  // Comparing path strings could not find these, so the check has to rest on the identity of the
  // file.
  std::filesystem::create_hard_link(path("sub/list.txt"), path("hard.txt"));
  std::filesystem::create_symlink("sub/list.txt", path("link.txt"));
  open_channel(name("SUB\\LIST.TXT"), 1, kNone, OpenMode::Input);
  open_channel(name("PLAIN"), 2, kNone, OpenMode::Random);
  // Each form leads to one of the two open files: by letter case, slash direction, drive prefix,
  // dot segments, a link, or a trailing dot on a name without an extension.
  const char* forms[] = {"SUB\\LIST.TXT", "sub\\list.txt", "SUB/LIST.TXT", "C:/SUB/LIST.TXT", "SUB\\.\\LIST.TXT",
                         "SUB\\..\\SUB\\LIST.TXT", "HARD.TXT", "LINK.TXT", "PLAIN", "PLAIN."};
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(raised([&] { open_channel(name(form), 3, kNone, OpenMode::Output); }), error::kFileAlreadyOpen);
    EXPECT_FALSE(is_open(3));
  }
  // The refused Output opens must not have cut the file, since channel 1 is still reading it.
  EXPECT_EQ(read_file("sub/list.txt"), "data");
  // Input and Random opens do not look.
  open_channel(name("sub/list.txt"), 4, kNone, OpenMode::Input);
  open_channel(name("HARD.TXT"), 5, kNone, OpenMode::Random);
  EXPECT_EQ(channel_length(5), 4);
}

TEST_F(ChannelsTest, RandomOpenOfAFileOpenForOutputSeesTheSizeOnDisk) {
  write_file("out.txt", "old contents");
  open_channel(name("OUT.TXT"), 2, kNone, OpenMode::Output);
  // The old text is 12 bytes and this line will be 5 with its CR LF, so the two lengths checked
  // below tell whether the flush has happened.
  StringDescriptor& line = name("new");
  write_line(2, line);
  open_channel(name("OUT.TXT"), 3, kNone, OpenMode::Random);
  EXPECT_EQ(channel_length(3), 12);  // nothing flushed yet
  close_one(3);
  EXPECT_EQ(channel_length(2), 5);  // the length flushes (and truncates) first
  EXPECT_EQ(read_file("out.txt"), "new\r\n");
}

TEST_F(ChannelsTest, OutputFileKeepsItsContentsUntilTheFirstFlush) {
  write_file("kill.lst", "OLD LINE\r\n");
  open_channel(name("kill.lst"), 2, kNone, OpenMode::Output);
  EXPECT_EQ(read_file("kill.lst"), "OLD LINE\r\n");
  // Opening for output writes nothing. The cut is itself a Write call, so a count of 0 proves it
  // has been put off.
  EXPECT_EQ(fault().calls(DosFunction::Write), 0);
  close_one(2);
  // Closing flushes even when no line was written, so the pending cut still takes place and leaves
  // an empty file.
  EXPECT_EQ(read_file("kill.lst"), "");
  EXPECT_FALSE(is_open(2));
}

TEST_F(ChannelsTest, DosCharacterDevicesAreUnbufferedAndHaveFixedLengths) {
  struct DeviceCase {
    OpenMode mode;
    int32_t length;
    uint16_t buffer_size;
  };
  // The fixed lengths are 1 for Input and Output and 0 for Random. Input and Output work with a
  // one-byte buffer, while Random keeps its usual 128.
  const DeviceCase cases[] = {
      {OpenMode::Input, 1, 1},
      {OpenMode::Output, 1, 1},
      {OpenMode::Random, 0, 128},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    open_channel(name("NUL"), 1, kNone, c.mode);
    FileChannel* channel = channel_table().find(1);
    ASSERT_NE(channel, nullptr);
    EXPECT_NE(channel->status & ChannelStatus::CharDevice, 0);
    // A device has no old contents to cut off, so even an Output open leaves this flag clear.
    EXPECT_EQ(channel->status & ChannelStatus::TruncatePending, 0);
    EXPECT_EQ(channel->buffer_size, c.buffer_size);
    EXPECT_FALSE(channel->identity.has_value());
    EXPECT_EQ(fault().calls(DosFunction::SetDeviceInformation), 1);
    EXPECT_EQ(channel_length(1), c.length);
    close_one(1);
    // The open in the next round must count exactly one SetDeviceInformation call, so the count
    // starts again from zero.
    fault().reset_counters();
  }
}

TEST_F(ChannelsTest, ClosingIsQuietForChannelsThatAreNotOpen) {
  write_file("a.txt", "x");
  open_channel(name("a.txt"), 1, kNone, OpenMode::Input);
  open_channel(name("b.txt"), 2, kNone, OpenMode::Output);
  open_channel(name("c.txt"), 3, kNone, OpenMode::Random);
  // Only 2 is open. 9 is a valid number with no channel, and 0, 300 and -1 are outside the range;
  // all four are passed over without an error, although channel_length does raise one for channel
  // 0.
  const int16_t some[] = {9, 2, 0, 300, -1};
  close_channels(some);
  EXPECT_TRUE(is_open(1));
  EXPECT_FALSE(is_open(2));
  EXPECT_TRUE(is_open(3));
  // An empty list means every channel, not none: 1 and 3 are still open here and both are closed.
  close_channels({});
  EXPECT_TRUE(channel_table().empty());
  EXPECT_EQ(raised([] { channel_length(1); }), error::kBadFileNameOrNumber);
  EXPECT_EQ(raised([] { channel_length(0); }), error::kBadFileNameOrNumber);
  // Closing with an empty table does nothing and raises nothing.
  close_all_channels();
}

TEST_F(ChannelsTest, CloseAllChannelsWritesOutEveryOutputChannel) {
  for (int16_t channel = 1; channel <= 20; ++channel) {
    std::string file = "out" + std::to_string(channel) + ".txt";
    open_channel(name(file), channel, kNone, OpenMode::Output);
    // The line waits in the channel's buffer, so the text reaches the file only if
    // close_all_channels flushes that channel before dropping it.
    write_line(channel, name(file));
  }
  close_all_channels();
  EXPECT_TRUE(channel_table().empty());
  for (int channel = 1; channel <= 20; ++channel) {
    std::string file = "out" + std::to_string(channel) + ".txt";
    EXPECT_EQ(read_file(file), file + "\r\n");
  }
}

// The open table: the first 3Dh fails with a DOS code.
TEST_F(ChannelsTest, FailedOpenRaisesByModeAndCode) {
  write_file("f.txt", "x");
  struct FailCase {
    OpenMode mode;
    uint16_t dos_code;
    std::optional<uint16_t> extended;
    uint16_t code;
  };
  // Access denied is split by the extended error: a sharing or lock violation becomes permission
  // denied, and without one it stays a path/file access error. Other codes depend on the mode. Too
  // many open files, for example, is reported as file not found for Input, too many files for
  // Output and path/file access error for Random.
  const FailCase cases[] = {
      {OpenMode::Input, dos_error::kFileNotFound, {}, error::kFileNotFound},
      {OpenMode::Input, dos_error::kPathNotFound, {}, error::kPathNotFound},
      {OpenMode::Input, dos_error::kAccessDenied, {}, error::kPathFileAccessError},
      {OpenMode::Input, dos_error::kAccessDenied, dos_error::kSharingViolation, error::kPermissionDenied},
      {OpenMode::Input, dos_error::kAccessDenied, dos_error::kLockViolation, error::kPermissionDenied},
      {OpenMode::Input, dos_error::kTooManyOpenFiles, {}, error::kFileNotFound},
      {OpenMode::Input, dos_error::kInvalidAccess, {}, error::kFileNotFound},
      {OpenMode::Output, dos_error::kPathNotFound, {}, error::kPathNotFound},
      {OpenMode::Output, dos_error::kAccessDenied, {}, error::kPathFileAccessError},
      {OpenMode::Output, dos_error::kAccessDenied, dos_error::kSharingViolation, error::kPermissionDenied},
      {OpenMode::Output, dos_error::kTooManyOpenFiles, {}, error::kTooManyFiles},
      {OpenMode::Output, dos_error::kInvalidAccess, {}, error::kTooManyFiles},
      {OpenMode::Random, dos_error::kPathNotFound, {}, error::kPathNotFound},
      {OpenMode::Random, dos_error::kTooManyOpenFiles, {}, error::kPathFileAccessError},
      {OpenMode::Random, dos_error::kInvalidAccess, {}, error::kPathFileAccessError},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) + " DOS code " + std::to_string(c.dos_code));
    fault().clear_rules();
    testing::FaultRule& rule = fault().fail(DosFunction::Open, 1, c.dos_code);
    // rule is a reference, so this changes the rule fault() already holds. Rows without an
    // extended error leave the rule as fail made it.
    if (c.extended) rule.extended_error = *c.extended;
    fault().reset_counters();
    EXPECT_EQ(raised([&] { open_channel(name("F.TXT"), 1, kNone, c.mode); }), c.code);
    EXPECT_FALSE(is_open(1));
    // Only a missing file leads Output and Random on to creating one, and Input never creates.
    // None of these rows may therefore reach Create.
    EXPECT_EQ(fault().calls(DosFunction::Create), 0);
  }
}

TEST_F(ChannelsTest, RandomOpenTriesWriteThenReadAccessOnDenial) {
  write_file("f.txt", "abc");
  struct RetryCase {
    int denied;  // how many of the opens are denied
    std::optional<uint16_t> extended;
    uint16_t code;
  };
  // One or two denials are absorbed by the weaker retries. After three there is nothing weaker to
  // try, and the extended error again chooses between the two access errors.
  const RetryCase cases[] = {
      {1, {}, 0},
      {2, {}, 0},
      {3, {}, error::kPathFileAccessError},
      {3, dos_error::kSharingViolation, error::kPermissionDenied},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE("denied " + std::to_string(c.denied));
    fault().clear_rules();
    for (int n = 1; n <= c.denied; ++n) {
      testing::FaultRule& rule = fault().fail(DosFunction::Open, n, dos_error::kAccessDenied);
      if (c.extended) rule.extended_error = *c.extended;
    }
    fault().reset_counters();
    EXPECT_EQ(raised([&] { open_channel(name("F.TXT"), 1, kNone, OpenMode::Random); }), c.code);
    // There is one open more than there are denials, up to three: 1 denied gives 2 opens, 2 denied
    // give 3, and 3 denied also give 3.
    EXPECT_EQ(fault().calls(DosFunction::Open), std::min(c.denied + 1, 3));
    if (c.code == 0) {
      EXPECT_EQ(channel_length(1), 3);
      close_one(1);
    }
  }
  // A weaker retry that fails otherwise follows the open table.
  fault().clear_rules();
  fault().reset_counters();
  fault().fail(DosFunction::Open, 1, dos_error::kAccessDenied);
  // Only a denial leads to another retry. This second failure ends the attempts and its own code
  // decides the error, not the earlier denial.
  fault().fail(DosFunction::Open, 2, dos_error::kPathNotFound);
  EXPECT_EQ(raised([&] { open_channel(name("F.TXT"), 1, kNone, OpenMode::Random); }), error::kPathNotFound);
  fault().clear_rules();
  fault().reset_counters();
  fault().fail(DosFunction::Open, 1, dos_error::kAccessDenied);
  fault().fail(DosFunction::Open, 2, dos_error::kTooManyOpenFiles);
  EXPECT_EQ(raised([&] { open_channel(name("F.TXT"), 1, kNone, OpenMode::Random); }), error::kPathFileAccessError);
}

// The create table: the file is missing, so the first 3Dh fails with 2.
TEST_F(ChannelsTest, FailedCreateRaisesByModeAndCode) {
  struct CreateCase {
    const char* what;
    OpenMode mode;
    DosFunction function;
    // Which call of the function fails. For Open it is 2, because the first one already fails on
    // the missing file and the second follows the create.
    int nth;
    uint16_t dos_code;
    std::optional<uint16_t> extended;
    platform::DosVersion version;
    uint16_t code;
  };
  // The two versions lie on either side of DOS 3. Below it the extended error plays no part: a
  // failed Close marked as a sharing violation gives path/file access error on 2.11 but permission
  // denied on 5.0.
  const platform::DosVersion dos5{5, 0};
  const platform::DosVersion dos2{2, 11};
  // The second open does not follow the first one's table throughout. Path not found there becomes
  // too many files for Output and path/file access error for Random, where a first open would
  // report path not found. A denial still starts the weaker retries in Random mode, so that row
  // ends with an open channel.
  const CreateCase cases[] = {
      {"3Ch 5 below DOS 3", OpenMode::Output, DosFunction::Create, 1, dos_error::kAccessDenied, {}, dos2, error::kTooManyFiles},
      {"3Ch 5 below DOS 3", OpenMode::Random, DosFunction::Create, 1, dos_error::kAccessDenied, {}, dos2, error::kTooManyFiles},
      {"3Ch 5, no entry", OpenMode::Output, DosFunction::Create, 1, dos_error::kAccessDenied, dos_error::kCannotMake, dos5, error::kTooManyFiles},
      {"3Ch 5, no entry", OpenMode::Random, DosFunction::Create, 1, dos_error::kAccessDenied, dos_error::kCannotMake, dos5, error::kTooManyFiles},
      {"3Ch 5, other", OpenMode::Output, DosFunction::Create, 1, dos_error::kAccessDenied, {}, dos5, error::kPathFileAccessError},
      {"3Ch 5, sharing", OpenMode::Random, DosFunction::Create, 1, dos_error::kAccessDenied, dos_error::kSharingViolation, dos5, error::kPermissionDenied},
      {"3Ch 5, lock", OpenMode::Output, DosFunction::Create, 1, dos_error::kAccessDenied, dos_error::kLockViolation, dos5, error::kPermissionDenied},
      {"3Ch 2", OpenMode::Output, DosFunction::Create, 1, dos_error::kFileNotFound, {}, dos5, error::kFileNotFound},
      {"3Ch 2", OpenMode::Random, DosFunction::Create, 1, dos_error::kFileNotFound, {}, dos5, error::kFileNotFound},
      {"3Ch other", OpenMode::Output, DosFunction::Create, 1, dos_error::kTooManyOpenFiles, {}, dos5, error::kTooManyFiles},
      {"3Ch other", OpenMode::Random, DosFunction::Create, 1, dos_error::kTooManyOpenFiles, {}, dos5, error::kPathFileAccessError},
      {"3Eh fails", OpenMode::Output, DosFunction::Close, 1, dos_error::kInvalidHandle, {}, dos5, error::kPathFileAccessError},
      {"3Eh fails, sharing", OpenMode::Random, DosFunction::Close, 1, dos_error::kInvalidHandle, dos_error::kSharingViolation, dos5, error::kPermissionDenied},
      {"3Eh fails below DOS 3", OpenMode::Random, DosFunction::Close, 1, dos_error::kInvalidHandle, dos_error::kSharingViolation, dos2, error::kPathFileAccessError},
      {"second 3Dh 5", OpenMode::Output, DosFunction::Open, 2, dos_error::kAccessDenied, {}, dos5, error::kPathFileAccessError},
      {"second 3Dh 5, sharing", OpenMode::Output, DosFunction::Open, 2, dos_error::kAccessDenied, dos_error::kSharingViolation, dos5, error::kPermissionDenied},
      {"second 3Dh 5 retries", OpenMode::Random, DosFunction::Open, 2, dos_error::kAccessDenied, {}, dos5, 0},
      {"second 3Dh 2", OpenMode::Output, DosFunction::Open, 2, dos_error::kFileNotFound, {}, dos5, error::kFileNotFound},
      {"second 3Dh 2", OpenMode::Random, DosFunction::Open, 2, dos_error::kFileNotFound, {}, dos5, error::kFileNotFound},
      {"second 3Dh other", OpenMode::Output, DosFunction::Open, 2, dos_error::kTooManyOpenFiles, {}, dos5, error::kTooManyFiles},
      {"second 3Dh other", OpenMode::Random, DosFunction::Open, 2, dos_error::kTooManyOpenFiles, {}, dos5, error::kPathFileAccessError},
      {"second 3Dh 3", OpenMode::Output, DosFunction::Open, 2, dos_error::kPathNotFound, {}, dos5, error::kTooManyFiles},
      {"second 3Dh 3", OpenMode::Random, DosFunction::Open, 2, dos_error::kPathNotFound, {}, dos5, error::kPathFileAccessError},
  };
  int round = 0;
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(static_cast<int>(c.mode)));
    // Each row needs a name not used before. A row that fails after the create can leave its file
    // on disk, and a second use of that name would then open it without reaching Create.
    std::string file = "new" + std::to_string(++round) + ".txt";
    fault().clear_rules();
    fault().set_version(c.version);
    testing::FaultRule& rule = fault().fail(c.function, c.nth, c.dos_code);
    if (c.extended) rule.extended_error = *c.extended;
    fault().reset_counters();
    EXPECT_EQ(raised([&] { open_channel(name(file), 1, kNone, c.mode); }), c.code);
    EXPECT_EQ(fault().calls(DosFunction::Create), 1);
    EXPECT_EQ(is_open(1), c.code == 0);
    if (c.code == 0) {
      // The first open finds no file, the second is denied by the rule, and the third is the
      // weaker retry that succeeds.
      EXPECT_EQ(fault().calls(DosFunction::Open), 3);
      EXPECT_EQ(channel_length(1), 0);
      close_one(1);
    }
  }
}

TEST_F(ChannelsTest, CreateClosesTheNewHandleAndOpensTheFileAgain) {
  open_channel(name("fresh.txt"), 3, kNone, OpenMode::Random);
  const std::vector<DosFunction> expected{DosFunction::Open, DosFunction::Create, DosFunction::Close,
                                          DosFunction::Open};
  std::vector<DosFunction> file_calls;
  for (DosFunction f : fault().call_log()) {
    // The log also holds calls such as DeviceInformation, so only the three that act on the file
    // are kept before the order is compared.
    if (f == DosFunction::Open || f == DosFunction::Create || f == DosFunction::Close) file_calls.push_back(f);
  }
  EXPECT_EQ(file_calls, expected);
  EXPECT_EQ(channel_length(3), 0);
  close_one(3);
  EXPECT_TRUE(exists("fresh.txt"));
  EXPECT_EQ(read_file("fresh.txt"), "");
}

TEST_F(ChannelsTest, CriticalErrorWhileClosingTheNewHandleClosesIt) {
  platform::CriticalError failure{false, 0, platform::critical_code::kGeneralFailure};
  fault().fail_critical(DosFunction::Close, 1, failure);
  EXPECT_EQ(raised([&] { open_channel(name("fresh.txt"), 3, kNone, OpenMode::Random); }), error::kDeviceIoError);
  // The handler closed the marked handle: a second 3Eh.
  EXPECT_EQ(fault().calls(DosFunction::Close), 2);
  EXPECT_FALSE(is_open(3));
}

TEST_F(ChannelsTest, RawModeRefusedByACharacterDeviceGives57) {
  fault().fail(DosFunction::SetDeviceInformation, 1, dos_error::kInvalidFunction);
  EXPECT_EQ(raised([&] { open_channel(name("NUL"), 1, kNone, OpenMode::Output); }), error::kDeviceIoError);
  EXPECT_FALSE(is_open(1));
  // The device was opened before raw mode was refused, so its handle must be closed on the way
  // out.
  EXPECT_EQ(fault().calls(DosFunction::Close), 1);
}

// What the opened handle is decides how the channel treats it and keeps it
// from deletion while open: without the answer no channel is made.
TEST_F(ChannelsTest, AnOpenWhoseHandleCannotBeDescribedIsClosedAgain) {
  struct DescribeCase {
    const char* what;
    DosFunction function;
    uint16_t code;
  };
  // The two failures give different errors: no device information is a device I/O error, no
  // identity is a path/file access error.
  const DescribeCase cases[] = {
      {"device information", DosFunction::DeviceInformation, error::kDeviceIoError},
      {"identity", DosFunction::HandleIdentity, error::kPathFileAccessError},
  };
  write_file("data.txt", "data");
  for (const DescribeCase& c : cases) {
    SCOPED_TRACE(c.what);
    fault().clear_rules();
    fault().fail(c.function, 1, dos_error::kInvalidHandle);
    fault().reset_counters();
    EXPECT_EQ(raised([&] { open_channel(name("DATA.TXT"), 1, kNone, OpenMode::Input); }), c.code);
    EXPECT_FALSE(is_open(1));
    // Exactly one Close: the handle is given back, and not twice.
    EXPECT_EQ(fault().calls(DosFunction::Close), 1);
  }
  EXPECT_EQ(read_file("data.txt"), "data");
}

TEST_F(ChannelsTest, FailingCloseRemovesTheChannelBeforeTheError) {
  struct CloseCase {
    const char* what;
    const char* file;
    OpenMode mode;
    DosFunction function;
    std::optional<uint16_t> extended;
    uint16_t code;
    int closes;  // 3Eh calls made by the close
  };
  // The same failed Close gives a path/file access error on a disk file but a device I/O error on
  // NUL. When the flush fails, the handle is still closed, so closes is 1 there as well.
  const CloseCase cases[] = {
      {"flush fails", "a.txt", OpenMode::Output, DosFunction::Write, {}, error::kPathFileAccessError, 1},
      {"flush fails, sharing", "b.txt", OpenMode::Output, DosFunction::Write, dos_error::kLockViolation,
       error::kPermissionDenied, 1},
      {"close fails", "c.txt", OpenMode::Output, DosFunction::Close, {}, error::kPathFileAccessError, 1},
      {"close fails on input", "d.txt", OpenMode::Input, DosFunction::Close, {}, error::kPathFileAccessError, 1},
      {"close fails on a device", "NUL", OpenMode::Output, DosFunction::Close, {}, error::kDeviceIoError, 1},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(c.file, "old");
    open_channel(name(c.file), 2, kNone, c.mode);
    fault().clear_rules();
    // Armed after the open, so that only the close meets it. No line has been written, so the
    // Write that fails in the flush rows is the one that cuts the file.
    testing::FaultRule& rule = fault().fail(c.function, 1, dos_error::kAccessDenied);
    if (c.extended) rule.extended_error = *c.extended;
    fault().reset_counters();
    EXPECT_EQ(raised([] { close_one(2); }), c.code);
    EXPECT_FALSE(is_open(2));
    EXPECT_EQ(fault().calls(DosFunction::Close), c.closes);
  }
}

TEST_F(ChannelsTest, ShortWriteAtCloseGivesDiskFullAndRemovesTheChannel) {
  open_channel(name("list.txt"), 2, kNone, OpenMode::Output);
  write_line(2, name("AB"));
  write_line(2, name("CDEFGH"));
  fault().short_write(2, 7);  // the first write is the truncation
  EXPECT_EQ(raised([] { close_one(2); }), error::kDiskFull);
  EXPECT_FALSE(is_open(2));
  // The flush is 12 bytes, 4 for the first line and 8 for the second. Only 7 are taken, which
  // would end the file in the middle of the second line, at CDE. The file must instead end after
  // the last whole line.
  EXPECT_EQ(read_file("list.txt"), "AB\r\n");
  // The channel is already gone, so closing everything must not try the flush again or raise a
  // second error.
  close_all_channels();
}

TEST_F(ChannelsTest, CriticalErrorDuringCloseClosesAndRemovesTheChannel) {
  open_channel(name("list.txt"), 2, kNone, OpenMode::Output);
  write_line(2, name("NAME"));
  fault().reset_counters();
  // Write 1 cuts the file and write 2 carries the line, so the critical error strikes when the
  // data goes out.
  fault().fail_critical(DosFunction::Write, 2, {false, 0, platform::critical_code::kWriteFault});
  EXPECT_EQ(raised([] { close_one(2); }), error::kDeviceFault);
  EXPECT_FALSE(is_open(2));
  // The close was interrupted in its flush, yet the handle is still closed once.
  EXPECT_EQ(fault().calls(DosFunction::Close), 1);
  open_channel(name("other.txt"), 3, kNone, OpenMode::Output);
  fault().clear_rules();
  fault().reset_counters();
  fault().fail_critical(DosFunction::Close, 1, {false, 0, platform::critical_code::kNotReady});
  EXPECT_EQ(raised([] { close_one(3); }), error::kDiskNotReady);
  EXPECT_FALSE(is_open(3));
}

TEST_F(ChannelsTest, LengthSeeksAndRestoresThePosition) {
  write_file("data.txt", std::string(1000, 'x') + "\r\n");
  open_channel(name("data.txt"), 1, kNone, OpenMode::Input);
  // Testing for the end reads the first 512-byte block, so the DOS position is now ahead of what
  // the program has read.
  EXPECT_EQ(at_end_of_file(1), 0);
  fault().reset_counters();
  EXPECT_EQ(channel_length(1), 1002);
  EXPECT_EQ(fault().calls(DosFunction::Seek), 3);
  // The position is back after the first block: the rest of the line follows.
  StringDescriptor line;
  read_line(1, name(""), 1, line);
  // The line joins the 512 bytes already buffered to the 488 still on disk. If the length had left
  // the position at the end of the file, the line would stop at 512.
  EXPECT_EQ(line.length, 1000);
  clear_string(line);
  for (int nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE("seek " + std::to_string(nth));
    fault().clear_rules();
    fault().fail(DosFunction::Seek, nth, dos_error::kInvalidHandle);
    fault().reset_counters();
    EXPECT_EQ(raised([] { channel_length(1); }), error::kBadRecordNumber);
    // A failed seek raises an error but does not close the channel, so the next round can use it
    // again.
    EXPECT_TRUE(is_open(1));
  }
}

TEST_F(ChannelsTest, LengthOfAnOutputChannelCountsWaitingBytes) {
  write_file("out.txt", "previous contents that are longer");
  open_channel(name("out.txt"), 2, kNone, OpenMode::Output);
  write_line(2, name("12345678"));
  // 8 characters and CR LF make 10. The 33 bytes of the old file do not count, since the flush
  // made for the length cuts them off first.
  EXPECT_EQ(channel_length(2), 10);
  EXPECT_EQ(fault().calls(DosFunction::Write), 2);  // the truncation, then the bytes
  EXPECT_EQ(read_file("out.txt"), "12345678\r\n");
}

}  // namespace
}  // namespace kormix::runtime::files_testing

namespace kormix::runtime::files_testing {
namespace {

// Closes whatever is left, as the end of a run does after a report: each
// failing channel is gone before its error, so this ends.
int close_everything() {
  // Counts the passes that raised an error; the sweep below compares the count with the number of
  // channels it can have open.
  int errors = 0;
  for (;;) {
    try {
      close_all_channels();
      return errors;
    } catch (const RunTimeErrorRaised&) {
      ++errors;
    }
  }
}

class ChannelFaultSweepTest : public FilesTest {};

// Fails every DOS call of a list round trip in turn, once and from then on;
// whatever fails, the channels end closed and the input is never changed.
TEST_F(ChannelFaultSweepTest, EveryFailingCallLeavesTheTableClean) {
  // 712 bytes in all, more than one 512-byte buffer, so the long third line forces a second read
  // and its failure is swept too.
  const std::string input = "ONE\r\nTWO\r\n" + std::string(700, 'x') + "\r\n";
  auto round_trip = [&] {
    open_channel(name("in.lst"), 1, kNone, OpenMode::Input);
    open_channel(name("out.lst"), 2, kNone, OpenMode::Output);
    StringDescriptor line;
    while (at_end_of_file(1) == 0) {
      read_line(1, name(""), 1, line);
      // The first of the three rounds creates probe.tmp and the later ones find it there, so one
      // run covers both the create path and the plain open.
      open_channel(name("probe.tmp"), 3, kNone, OpenMode::Random);
      channel_length(3);
      close_one(3);
      write_line(2, line);
    }
    clear_string(line);
    close_one(1);
    close_one(2);
  };
  write_file("in.lst", input);
  fault().reset_counters();
  round_trip();
  // The clean run sets the range of the sweep: every call from 1 to this count is made to fail in
  // its turn.
  const int calls = fault().total_calls();
  ASSERT_EQ(read_file("out.lst"), input);
  for (testing::Times times : {testing::Times::Once, testing::Times::FromThenOn}) {
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + (times == testing::Times::Once ? " once" : " from then on"));
      write_file("in.lst", input);
      // With both files removed, each run starts as the counted one did, so call n falls at the
      // same step.
      std::filesystem::remove(path("out.lst"));
      std::filesystem::remove(path("probe.tmp"));
      fault().clear_rules();
      fault().reset_counters();
      fault().fail_call(n, platform::dos_error::kAccessDenied, times);
      uint16_t code = raised(round_trip);
      // The rules are still active, so when calls fail from then on, the closes made here fail as
      // well.
      int later = close_everything();
      fault().clear_rules();
      EXPECT_TRUE(channel_table().empty());
      // At most the three channels of the round trip are open, and each is removed before its
      // error, so it can raise only once.
      EXPECT_LE(later, 3);
      EXPECT_EQ(read_file("in.lst"), input);
      // Some failures are absorbed: one denied open of an existing probe.tmp, for instance, is
      // retried with weaker access. A run that reports no error must then have copied the whole
      // input.
      if (code == 0) {
        EXPECT_EQ(read_file("out.lst"), input);
      }
      release_all_temporaries();
    }
  }
}

}  // namespace
}  // namespace kormix::runtime::files_testing

namespace kormix::runtime::files_testing {
namespace {

class NewHandleTest : public FilesTest {};

// A critical error after the open succeeded but before the channel exists
// closes the new handle.
TEST_F(NewHandleTest, CriticalErrorBeforeTheRecordJoinsClosesTheHandle) {
  struct LateCase {
    const char* name;
    DosFunction function;
  };
  // These are calls made once the handle is open. SetDeviceInformation is tried on NUL, because
  // opening that device is known to make the call.
  const LateCase cases[] = {
      {"a.txt", DosFunction::DeviceInformation},
      {"a.txt", DosFunction::HandleIdentity},
      {"NUL", DosFunction::SetDeviceInformation},
  };
  write_file("a.txt", "x");
  for (const LateCase& c : cases) {
    SCOPED_TRACE(testing::function_name(c.function));
    fault().clear_rules();
    fault().reset_counters();
    fault().fail_critical(c.function, 1, {false, 0, platform::critical_code::kGeneralFailure});
    // All three end in the same device I/O error. For HandleIdentity this differs from an ordinary
    // DOS failure, which gives a path/file access error.
    EXPECT_EQ(raised([&] { open_channel(name(c.name), 1, kNone, OpenMode::Input); }), error::kDeviceIoError);
    EXPECT_FALSE(is_open(1));
    // No channel owns the handle yet, so closing channels later could not release it; the one
    // Close has to come from the error handling itself.
    EXPECT_EQ(fault().calls(DosFunction::Close), 1);
  }
}

}  // namespace
}  // namespace kormix::runtime::files_testing
