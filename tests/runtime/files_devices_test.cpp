#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/devices/built_in_devices.h"
#include "runtime/files/channels.h"
#include "runtime/files/device_dispatch.h"
#include "runtime/files/file_names.h"
#include "runtime/files/text_lines.h"
#include "runtime/files_test_support.h"

namespace kormix::runtime::files_testing {
namespace {

using testing::DosFunction;

constexpr int16_t kNone = -1;

class DevicesTest : public FilesTest {};

TEST_F(DevicesTest, OpenInEachModeAndLength) {
  // recorded may differ from mode: SCRN: opened as Random is recorded as Output. The fields after
  // open_code are compared only for rows that open, and length only where length_code is 0.
  struct DeviceCase {
    const char* name;
    OpenMode mode;
    uint16_t open_code;
    int8_t device;
    OpenMode recorded;
    uint16_t length_code;
    int32_t length;
  };
  constexpr OpenMode In = OpenMode::Input, Out = OpenMode::Output, Rnd = OpenMode::Random;
  // The colon makes the device: KYBD without it is looked up as a file and not found. LPT4: and
  // COM3: are bad names, while PIPE: is recognised but unavailable in all three modes.
  const DeviceCase cases[] = {
      {"KYBD:", In, 0, -1, In, error::kIllegalFunctionCall, 0},
      {"kybd:", Rnd, error::kBadFileMode, 0, In, 0, 0},
      {"KYBD:", Out, error::kBadFileMode, 0, In, 0, 0},
      {"SCRN:", Out, 0, -2, Out, error::kIllegalFunctionCall, 0},
      {"scrn:", Rnd, 0, -2, Out, error::kIllegalFunctionCall, 0},
      {"SCRN:", In, error::kBadFileMode, 0, In, 0, 0},
      {"CONS:", Out, 0, -3, Out, error::kBadFileMode, 0},
      {"CONS:", In, error::kBadFileMode, 0, In, 0, 0},
      {"CONS:", Rnd, error::kBadFileMode, 0, In, 0, 0},
      {"COM1:", In, 0, -4, In, 0, 0},
      {"COM1:9600,N,8,1", Out, 0, -4, Out, 0, 0},
      {"com2:", Rnd, 0, -5, Rnd, 0, 0},
      {"LPT1:", Out, 0, -6, Out, error::kIllegalFunctionCall, 0},
      {"LPT2:", Rnd, 0, -7, Rnd, error::kIllegalFunctionCall, 0},
      {"Lpt3:", Out, 0, -8, Out, error::kIllegalFunctionCall, 0},
      {"LPT1:", In, error::kBadFileMode, 0, In, 0, 0},
      {"PIPE:", In, error::kDeviceUnavailable, 0, In, 0, 0},
      {"pipe:", Out, error::kDeviceUnavailable, 0, In, 0, 0},
      {"PIPE:", Rnd, error::kDeviceUnavailable, 0, In, 0, 0},
      {"LPT4:", Out, error::kBadFileName, 0, In, 0, 0},
      {"COM3:", Rnd, error::kBadFileName, 0, In, 0, 0},
      {"KYBD", In, error::kFileNotFound, 0, In, 0, 0},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(c.mode)));
    // Without the reset, the Open count checked below would include calls made for earlier rows.
    fault().reset_counters();
    EXPECT_EQ(raised([&] { open_channel(name(c.name), 4, kNone, c.mode); }), c.open_code);
    if (c.open_code != 0) {
      EXPECT_FALSE(is_open(4));
      continue;
    }
    FileChannel* channel = channel_table().find(4);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->device, c.device);
    EXPECT_EQ(channel->mode, c.recorded);
    EXPECT_EQ(channel->width, 255);
    EXPECT_EQ(canonical_scratch().str(), c.name);  // copied unchanged
    // The devices open without touching the host.
    EXPECT_EQ(fault().calls(DosFunction::Open), 0);
    // Starts at -1 so that a 0 seen afterwards must have come from the call.
    int32_t length = -1;
    EXPECT_EQ(raised([&] { length = channel_length(4); }), c.length_code);
    if (c.length_code == 0) {
      EXPECT_EQ(length, c.length);
    }
    close_one(4);
    EXPECT_FALSE(is_open(4));
  }
}

TEST_F(DevicesTest, TooLongADeviceNameIsABadFileName) {
  // "COM1:" has 5 characters, so 125 digits make 130, which is refused, and 124 make 129, which is
  // accepted.
  EXPECT_EQ(raised([&] { open_channel(name("COM1:" + std::string(125, '9')), 1, kNone, OpenMode::Output); }),
            error::kBadFileName);
  EXPECT_EQ(raised([&] { open_channel(name("COM1:" + std::string(124, '9')), 1, kNone, OpenMode::Output); }), 0);
}

TEST_F(DevicesTest, ScreenAndConsoleWriteThroughDirectConsoleOutput) {
  open_channel(name("SCRN:"), 1, kNone, OpenMode::Random);
  open_channel(name("CONS:"), 2, kNone, OpenMode::Output);
  // The Ctrl-Z reaches the screen as an ordinary byte and does not end the text.
  write_line(1, name("HELLO\x1A"));
  write_line(2, name("WORLD"));
  EXPECT_EQ(fault().console_output(), "HELLO\x1A\r\nWORLD\r\n");
  EXPECT_EQ(channel_table().find(1)->column, 0);
  // Channel 1 was opened as Random, but SCRN: is recorded as an output channel, so testing it for
  // its end is a mode error.
  EXPECT_EQ(raised([] { at_end_of_file(1); }), error::kBadFileMode);
  StringDescriptor line;
  EXPECT_EQ(raised([&] { read_line(2, name(""), 1, line); }), error::kBadFileMode);
  close_all_channels();
}

TEST_F(DevicesTest, KeyboardReadsKeysUpToEnter) {
  open_channel(name("KYBD:"), 1, kNone, OpenMode::Input);
  EXPECT_EQ(at_end_of_file(1), 0);
  // Enter is the one key supplied, so the line read is empty. The count of 1 below also covers the
  // end test above, which therefore took no key.
  fault().set_key(0x0D);
  StringDescriptor line;
  read_line(1, name(""), 1, line);
  EXPECT_EQ(line.length, 0);
  EXPECT_EQ(fault().calls(DosFunction::FlushAndReadKey), 1);  // no wait for a second key
  EXPECT_EQ(raised([&] { write_line(1, name("X")); }), error::kBadFileMode);
}

TEST_F(DevicesTest, PortsAreNotReady) {
  struct PortCase {
    const char* name;
    OpenMode mode;
  };
  const PortCase cases[] = {
      {"COM1:", OpenMode::Output}, {"COM2:", OpenMode::Random}, {"LPT1:", OpenMode::Output},
      {"LPT2:", OpenMode::Random}, {"LPT3:", OpenMode::Output},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.name);
    open_channel(name(c.name), 5, kNone, c.mode);
    // Reset after opening, so the one Open counted below belongs to write_line: the port's DOS
    // device is opened by the first write. The timeout leaves the channel in the table, and
    // close_one has a handle to close.
    fault().reset_counters();
    EXPECT_EQ(raised([&] { write_line(5, name("DATA")); }), error::kDeviceTimeout);
    EXPECT_EQ(fault().calls(DosFunction::Open), 1);
    EXPECT_TRUE(is_open(5));
    close_one(5);
    EXPECT_FALSE(is_open(5));
    EXPECT_EQ(fault().calls(DosFunction::Close), 1);  // the DOS device opened by the write
  }
}

TEST_F(DevicesTest, PortWhoseCloseFailsIsClosedOnce) {
  open_channel(name("LPT1:"), 5, kNone, OpenMode::Output);
  EXPECT_EQ(raised([&] { write_line(5, name("DATA")); }), error::kDeviceTimeout);
  fault().reset_counters();
  // Every Close from the first on fails. The error is raised once, yet the table is emptied, so
  // the second close_all_channels finds nothing to close and the count stays at 1.
  fault().fail_critical(DosFunction::Close, 1, {true, 0x8000, platform::critical_code::kNotReady},
                        testing::Times::FromThenOn);
  EXPECT_EQ(raised([] { close_all_channels(); }), error::kDeviceTimeout);
  EXPECT_TRUE(channel_table().empty());
  close_all_channels();
  EXPECT_EQ(fault().calls(DosFunction::Close), 1);
}

TEST_F(DevicesTest, SerialPortInputEndsWhileNothingIsReceived) {
  open_channel(name("COM1:"), 1, kNone, OpenMode::Input);
  // -1 means the end and 0 means more to come. Reading anyway gives a timeout here, not the
  // past-the-end error of a disk file.
  EXPECT_EQ(at_end_of_file(1), -1);
  EXPECT_EQ(channel_length(1), 0);
  StringDescriptor line;
  EXPECT_EQ(raised([&] { read_line(1, name(""), 1, line); }), error::kDeviceTimeout);
  close_one(1);
}

TEST_F(DevicesTest, UnsupportedSlotsRaiseTheirDevicesError) {
  struct SlotCase {
    BuiltInDevice device;
    uint16_t code;
  };
  const SlotCase cases[] = {
      {BuiltInDevice::Kybd, error::kIllegalFunctionCall}, {BuiltInDevice::Scrn, error::kIllegalFunctionCall},
      {BuiltInDevice::Cons, error::kBadFileMode},         {BuiltInDevice::Com1, error::kIllegalFunctionCall},
      {BuiltInDevice::Lpt1, error::kIllegalFunctionCall}, {BuiltInDevice::Pipe, error::kDeviceUnavailable},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.device));
    const DeviceOperations& ops = device_operations(static_cast<int8_t>(c.device));
    // This record is built by hand and is not in the channel table; the device code is the one
    // field the test sets.
    FileChannel channel;
    channel.device = static_cast<int8_t>(c.device);
    EXPECT_EQ(raised([&] { ops.record_transfer(channel); }), c.code);
    EXPECT_EQ(raised([&] { ops.extra1(channel); }), c.code);
  }
}

// A device above the file services: what they asked of it.
struct RecordingDevice {
  static inline std::vector<std::string> calls;
  static inline std::string written;
};

[[noreturn]] void not_served() { raise_error(error::kIllegalFunctionCall); }

const DeviceOperations kRecordingDevice{
    [](FileChannel&) -> int16_t { not_served(); },
    [](FileChannel&) -> int32_t { not_served(); },
    [](FileChannel&) -> int32_t { return 42; },
    [](FileChannel& channel) {
      RecordingDevice::calls.push_back("close");
      remove_channel(channel);
    },
    [](FileChannel&, uint8_t) { not_served(); },
    [](FileChannel&) { not_served(); },
    [](FileChannel& request, const CanonicalName& name) {
      RecordingDevice::calls.push_back("open " + name.str());
      request.buffer_size = 1;
      add_channel(request);
    },
    [](FileChannel&) { not_served(); },
    [](FileChannel&) -> int { not_served(); },
    [](FileChannel& channel, uint8_t byte) {
      RecordingDevice::written.push_back(static_cast<char>(byte));
      update_column(channel, byte);
    },
    [](FileChannel& channel) { return channel.column; },
    [](FileChannel&) -> uint8_t { return 255; },
    [](FileChannel&) { not_served(); },
    [](FileChannel&) { not_served(); },
    [](FileChannel&) { not_served(); },
};

// The file services dispatch to whatever device registers with them, and
// forget it with the scope; the built-in devices are one such client.
TEST_F(DevicesTest, ARegisteredDeviceIsOpenedByItsNameUntilTheScopeEnds) {
  RecordingDevice::calls.clear();
  RecordingDevice::written.clear();
  constexpr int8_t kCode = -100;
  register_device({"TEST", kCode, &kRecordingDevice});
  open_channel(name("tEsT:9600"), 3, kNone, OpenMode::Output);
  ASSERT_TRUE(is_open(3));
  EXPECT_EQ(channel_table().find(3)->device, kCode);
  write_line(3, name("AB"));
  EXPECT_EQ(channel_length(3), 42);
  close_one(3);
  EXPECT_FALSE(is_open(3));
  EXPECT_EQ(RecordingDevice::calls, (std::vector<std::string>{"open tEsT:9600", "close"}));
  EXPECT_EQ(RecordingDevice::written, "AB\r\n");

  restart(RunTimeOptions{});
  EXPECT_EQ(raised([&] { open_channel(name("TEST:"), 3, kNone, OpenMode::Output); }), error::kBadFileName);
  // A code no device holds answers as an absent device.
  FileChannel channel;
  channel.device = kCode;
  EXPECT_EQ(raised([&] { device_operations(kCode).write_byte(channel, 'X'); }), error::kDeviceUnavailable);
  // The built-in devices registered again with the new scope.
  EXPECT_EQ(raised([&] { open_channel(name("SCRN:"), 3, kNone, OpenMode::Output); }), 0);
  close_one(3);
}

}  // namespace
}  // namespace kormix::runtime::files_testing
