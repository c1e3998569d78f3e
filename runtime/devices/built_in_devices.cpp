#include "runtime/devices/built_in_devices.h"

#include <memory>
#include <string>

#include "runtime/files/channel_table.h"
#include "runtime/files/device_dispatch.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

namespace {

BuiltInDevice device_of(const FileChannel& channel) { return static_cast<BuiltInDevice>(channel.device); }

// A record for a device channel: no DOS handle, no file name, no buffer of
// its own beyond one byte for the byte a read gives back.
void admit(FileChannel& request, OpenMode recorded_mode) {
  request.mode = recorded_mode;
  request.width = 255;
  request.status = ChannelStatus::DataRemains;
  request.buffer_size = 1;
  add_channel(request);
}

// Unsupported slots: 5, on the console 54; the pipe answers 68 everywhere.
[[noreturn]] void refuse(const FileChannel& channel) {
  switch (device_of(channel)) {
    case BuiltInDevice::Pipe: raise_error(error::kDeviceUnavailable);
    case BuiltInDevice::Cons: raise_error(error::kBadFileMode);
    default: raise_error(error::kIllegalFunctionCall);
  }
}

int16_t refuse_end_of_file(FileChannel& c) { refuse(c); }
int32_t refuse_number(FileChannel& c) { refuse(c); }
void refuse_width(FileChannel& c, uint8_t) { refuse(c); }
void refuse_plain(FileChannel& c) { refuse(c); }
int refuse_read(FileChannel& c) { refuse(c); }
void refuse_write(FileChannel& c, uint8_t) { refuse(c); }
uint8_t refuse_byte(FileChannel& c) { refuse(c); }

void set_width(FileChannel& channel, uint8_t width) { channel.width = width; }
uint8_t column(FileChannel& channel) { return channel.column; }
uint8_t width(FileChannel& channel) { return channel.width; }

void release(FileChannel& channel) { remove_channel(channel); }

// The byte a read gave back waits in the one-byte buffer.
void unread(FileChannel& channel) {
  channel.buffer_count = 1;
  channel.buffer_position = 0;
}

bool take_unread(FileChannel& channel, int& byte) {
  if (channel.buffer_count == 0) return false;
  channel.buffer_count = 0;
  byte = channel.buffer[0];
  return true;
}

// KYBD: keys, read one at a time without echo.
void keyboard_open(FileChannel& request, const CanonicalName&) {
  if (request.mode != OpenMode::Input) raise_error(error::kBadFileMode);
  admit(request, OpenMode::Input);
}
int keyboard_read(FileChannel& channel) {
  int byte;
  if (take_unread(channel, byte)) return byte;
  uint8_t key = dos().flush_and_read_key();
  channel.buffer[0] = key;
  return key;
}
// The keyboard has no end: there is always a next key to wait for.
int16_t keyboard_end_of_file(FileChannel&) { return 0; }

// SCRN and CONS: every byte through direct console output.
void screen_open(FileChannel& request, const CanonicalName&) {
  if (request.mode == OpenMode::Input) raise_error(error::kBadFileMode);
  admit(request, OpenMode::Output);
}
void console_open(FileChannel& request, const CanonicalName&) {
  if (request.mode != OpenMode::Output) raise_error(error::kBadFileMode);
  admit(request, OpenMode::Output);
}
void screen_write(FileChannel& channel, uint8_t byte) {
  dos().direct_console_output(byte);
  update_column(channel, byte);
}

// The ports: the channel opens without touching the host; its first transfer
// opens the DOS device of the same name, whose answers decide what happens.
void port_open(FileChannel& request, const CanonicalName&) {
  bool serial = device_of(request) == BuiltInDevice::Com1 || device_of(request) == BuiltInDevice::Com2;
  if (!serial && request.mode == OpenMode::Input) raise_error(error::kBadFileMode);
  admit(request, request.mode);
}

// The DOS device behind a port ("COM1", "LPT2"), or nullptr for the others.
const char* host_device_name(BuiltInDevice device) {
  switch (device) {
    case BuiltInDevice::Com1: return "COM1";
    case BuiltInDevice::Com2: return "COM2";
    case BuiltInDevice::Lpt1: return "LPT1";
    case BuiltInDevice::Lpt2: return "LPT2";
    case BuiltInDevice::Lpt3: return "LPT3";
    default: return nullptr;
  }
}

void open_host_port(FileChannel& channel) {
  if ((channel.status & ChannelStatus::PortOpen) != 0) return;
  uint8_t access = channel.mode == OpenMode::Input ? 0 : channel.mode == OpenMode::Output ? 1 : 2;
  // "d:NAME" reaches the DOS device whatever the current directory holds.
  std::string name{static_cast<char>('A' + dos().current_drive()), ':'};
  name += host_device_name(device_of(channel));
  platform::DosResult<platform::Handle> opened = dos().open(name, access);
  if (!opened.ok()) raise_error(error::kDeviceUnavailable);
  channel.handle = opened.value;
  channel.status |= ChannelStatus::PortOpen;
}

int port_read(FileChannel& channel) {
  int byte;
  if (take_unread(channel, byte)) return byte;
  open_host_port(channel);
  uint8_t got = 0;
  platform::DosResult<uint16_t> read = dos().read(channel.handle, &got, 1);
  if (!read.ok()) raise_error(error::kDeviceIoError);
  if (read.value == 0) return kEndOfData;
  channel.buffer[0] = got;
  return got;
}

void port_write(FileChannel& channel, uint8_t byte) {
  open_host_port(channel);
  platform::DosResult<uint16_t> written = dos().write(channel.handle, &byte, 1);
  if (!written.ok() || written.value != 1) raise_error(error::kDeviceIoError);
  update_column(channel, byte);
}

// The serial port's count of received bytes not yet read: it receives only
// when read, so the count is the byte given back, if any.
int32_t serial_length(FileChannel& channel) { return static_cast<int32_t>(channel.buffer_count); }
int16_t serial_end_of_file(FileChannel& channel) { return channel.buffer_count == 0 ? -1 : 0; }

// The record leaves the table before the DOS close, so a port that fails
// even its close (or raises a critical error there) is closed only once.
void port_close(FileChannel& channel) {
  std::unique_ptr<FileChannel> record = remove_channel(channel);
  if (record && (record->status & ChannelStatus::PortOpen) != 0 && !dos().close(record->handle).ok()) {
    raise_error(error::kDeviceIoError);
  }
}

int32_t no_position(FileChannel& channel) { return static_cast<int32_t>(channel.transfer_count); }

const DeviceOperations kKeyboard{
    keyboard_end_of_file, no_position,  refuse_number, release,      set_width,   refuse_plain, keyboard_open, unread,
    keyboard_read,        refuse_write, column,        width,        refuse_plain, refuse_plain, refuse_plain,
};
const DeviceOperations kScreen{
    refuse_end_of_file, no_position,  refuse_number, release, set_width,    refuse_plain, screen_open,  refuse_plain,
    refuse_read,        screen_write, column,        width,   refuse_plain, refuse_plain, refuse_plain,
};
const DeviceOperations kConsole{
    refuse_end_of_file, refuse_number, refuse_number, release, refuse_width, refuse_plain, console_open, refuse_plain,
    refuse_read,        screen_write,  refuse_byte,   refuse_byte, refuse_plain, refuse_plain, refuse_plain,
};
const DeviceOperations kSerial{
    serial_end_of_file, no_position, serial_length, port_close,   set_width,    refuse_plain, port_open, unread,
    port_read,          port_write,  column,        width,        refuse_plain, refuse_plain, refuse_plain,
};
const DeviceOperations kPrinter{
    refuse_end_of_file, no_position, refuse_number, port_close,   set_width,    refuse_plain, port_open, refuse_plain,
    refuse_read,        port_write,  column,        width,        refuse_plain, refuse_plain, refuse_plain,
};
void pipe_open(FileChannel&, const CanonicalName&) { raise_error(error::kDeviceUnavailable); }
const DeviceOperations kPipe{
    refuse_end_of_file, refuse_number, refuse_number, refuse_plain, refuse_width, refuse_plain, pipe_open,   refuse_plain,
    refuse_read,        refuse_write,  refuse_byte,   refuse_byte,  refuse_plain, refuse_plain, refuse_plain,
};

}  // namespace

void register_built_in_devices() {
  const DeviceEntry devices[] = {
      {"KYBD", static_cast<int8_t>(BuiltInDevice::Kybd), &kKeyboard, true},
      {"SCRN", static_cast<int8_t>(BuiltInDevice::Scrn), &kScreen},
      {"CONS", static_cast<int8_t>(BuiltInDevice::Cons), &kConsole},
      {"COM1", static_cast<int8_t>(BuiltInDevice::Com1), &kSerial},
      {"COM2", static_cast<int8_t>(BuiltInDevice::Com2), &kSerial},
      {"LPT1", static_cast<int8_t>(BuiltInDevice::Lpt1), &kPrinter},
      {"LPT2", static_cast<int8_t>(BuiltInDevice::Lpt2), &kPrinter},
      {"LPT3", static_cast<int8_t>(BuiltInDevice::Lpt3), &kPrinter},
      {"PIPE", static_cast<int8_t>(BuiltInDevice::Pipe), &kPipe},
  };
  for (const DeviceEntry& device : devices) register_device(device);
}

}  // namespace kormix::runtime
