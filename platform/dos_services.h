// The MS-DOS services the run-time layer calls, provided on a POSIX host.
//
// One function per DOS function. Every call answers as DOS does: a value, or
// failure with a DOS error code (carry set, AX = code), and it records the
// extended error that 59h returns. Nothing here throws, except through the
// installed critical-error handler, which never returns into the call, and
// std::bad_alloc when the layer's own memory runs out (the run-time turns it
// into its report).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kormix::platform {

// DOS error codes (AX after a failed call) that the layer returns.
namespace dos_error {
inline constexpr uint16_t kInvalidFunction = 0x01;
inline constexpr uint16_t kFileNotFound = 0x02;
inline constexpr uint16_t kPathNotFound = 0x03;
inline constexpr uint16_t kTooManyOpenFiles = 0x04;
inline constexpr uint16_t kAccessDenied = 0x05;
inline constexpr uint16_t kInvalidHandle = 0x06;
inline constexpr uint16_t kInvalidAccess = 0x0C;
inline constexpr uint16_t kInvalidDrive = 0x0F;
inline constexpr uint16_t kNoMoreFiles = 0x12;
inline constexpr uint16_t kGeneralFailure = 0x1F;
inline constexpr uint16_t kSharingViolation = 0x20;
inline constexpr uint16_t kLockViolation = 0x21;
inline constexpr uint16_t kCannotMake = 0x52;
}  // namespace dos_error

// Critical error codes (interrupt 24h, DI low byte).
namespace critical_code {
inline constexpr uint8_t kWriteProtect = 0x00;
inline constexpr uint8_t kUnknownUnit = 0x01;
inline constexpr uint8_t kNotReady = 0x02;
inline constexpr uint8_t kUnknownMedia = 0x07;
inline constexpr uint8_t kOutOfPaper = 0x09;
inline constexpr uint8_t kWriteFault = 0x0A;
inline constexpr uint8_t kReadFault = 0x0B;
inline constexpr uint8_t kGeneralFailure = 0x0C;
}  // namespace critical_code

// Attribute bits of directory entries (find mask, create attribute).
namespace attribute {
inline constexpr uint8_t kReadOnly = 0x01;
inline constexpr uint8_t kHidden = 0x02;
inline constexpr uint8_t kSystem = 0x04;
inline constexpr uint8_t kVolume = 0x08;
inline constexpr uint8_t kDirectory = 0x10;
inline constexpr uint8_t kArchive = 0x20;
}  // namespace attribute

// Device information word bits (4400h).
namespace device_info {
inline constexpr uint16_t kConsoleInput = 0x0001;
inline constexpr uint16_t kConsoleOutput = 0x0002;
inline constexpr uint16_t kNulDevice = 0x0004;
inline constexpr uint16_t kRawMode = 0x0020;
inline constexpr uint16_t kCharDevice = 0x0080;
}  // namespace device_info

using Handle = uint16_t;
inline constexpr Handle kStandardInput = 0;
inline constexpr Handle kStandardOutput = 1;

// The answer of one DOS call: a value, or the DOS error code.
template <class T>
struct DosResult {
  T value{};
  uint16_t error = 0;  // 0 = success (carry clear)

  bool ok() const { return error == 0; }
  static DosResult success(T v) { return DosResult{std::move(v), 0}; }
  static DosResult failure(uint16_t code) { return DosResult{T{}, code}; }
};

struct Nothing {};
using DosStatus = DosResult<Nothing>;

// The disk transfer area of a search (4Eh/4Fh), laid out as DOS lays it out.
// The first 21 bytes are the layer's own state for find next.
struct SearchArea {
  std::array<uint8_t, 21> reserved{};
  uint8_t attribute = 0;  // offset 15h
  uint16_t time = 0;      // offset 16h
  uint16_t date = 0;      // offset 18h
  uint32_t size = 0;      // offset 1Ah
  std::array<char, 13> name{};  // offset 1Eh: "NAME.EXT", ended by 00h
};

// What a host file is, whatever name reaches it (a link, another case, '/').
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class SeekMethod : uint8_t { FromStart = 0, FromCurrent = 1, FromEnd = 2 };

struct DosVersion {
  uint8_t major = 5;
  uint8_t minor = 0;
};

// What DOS passes to the interrupt 24h handler.
struct CriticalError {
  bool not_disk_transfer = false;  // AH bit 7: set for failures other than a disk read or write
  uint16_t device_attribute = 0;   // the device header's attribute word; bit 15 = character device
  uint8_t code = 0;                // critical_code::*
};

// The answer of the handler when it does return (only while it is busy): 0 = ignore.
using CriticalErrorHandler = uint8_t (*)(const CriticalError&);

// Every call of DosServices, in the order of the interface: for tables about
// them (which keep the empty file's descriptor, which a test double failed).
enum class Service : uint8_t {
  Open,
  Create,
  Close,
  Read,
  Write,
  Seek,
  DeviceInformation,
  SetDeviceInformation,
  DeleteFile,
  FindFirst,
  FindNext,
  FileIdentity,
  HandleIdentity,
  CurrentDrive,
  CurrentDirectory,
  ExtendedError,
  Version,
  DirectConsoleOutput,
  FlushAndReadKey,
  BreakChecking,
  SetBreakChecking,
  DiskReset,
  CriticalErrorHandler,
  SetCriticalErrorHandler,
  CommandTail,
  Environment,
  PendingTermination,
  TerminateProcess,
  Count,
};

class DosServices {
 public:
  virtual ~DosServices() = default;

  // 3Dh: open an existing file or device. access 0 read, 1 write, 2 read/write.
  virtual DosResult<Handle> open(const std::string& name, uint8_t access) = 0;
  // 3Ch: create a file with the given attribute and open it read/write. A
  // file of that name that already exists is opened as it is, never cut.
  virtual DosResult<Handle> create(const std::string& name, uint8_t attribute) = 0;
  // 3Eh
  virtual DosStatus close(Handle handle) = 0;
  // 3Fh: count bytes at most; 0 bytes read is the end of the file.
  virtual DosResult<uint16_t> read(Handle handle, uint8_t* buffer, uint16_t count) = 0;
  // 40h: count 0 sets the file's length to the current position.
  virtual DosResult<uint16_t> write(Handle handle, const uint8_t* buffer, uint16_t count) = 0;
  // 42h: the new position.
  virtual DosResult<uint32_t> seek(Handle handle, int32_t offset, SeekMethod method) = 0;
  // 4400h
  virtual DosResult<uint16_t> device_information(Handle handle) = 0;
  // 4401h: DX = info (high byte 0).
  virtual DosStatus set_device_information(Handle handle, uint16_t info) = 0;
  // 41h
  virtual DosStatus delete_file(const std::string& name) = 0;
  // 4Eh: the first match of name under the attribute mask, left in area.
  virtual DosStatus find_first(const std::string& name, uint8_t attribute_mask, SearchArea& area) = 0;
  // 4Fh: the next match of the search that area holds.
  virtual DosStatus find_next(SearchArea& area) = 0;
  // The layer's own extension (no DOS function): the identity of the file
  // a name resolves to, or of the file open on a handle. Errors as 3Dh.
  virtual DosResult<FileIdentity> file_identity(const std::string& name) = 0;
  virtual DosResult<FileIdentity> handle_identity(Handle handle) = 0;
  // 19h: 0 = A.
  virtual uint8_t current_drive() = 0;
  // 47h: drive 0 = default, 1 = A; the path without drive and leading '\'.
  virtual DosResult<std::string> current_directory(uint8_t drive) = 0;
  // 59h: the extended error of the last failed call.
  virtual uint16_t extended_error() = 0;
  // 30h
  virtual DosVersion version() = 0;
  // 06h: one byte to standard output; a failed write is lost.
  virtual void direct_console_output(uint8_t byte) = 0;
  // 0Ch with 07h: discard typed-ahead input, read one key without echo.
  virtual uint8_t flush_and_read_key() = 0;
  // 33h, AL = 0 / AL = 1
  virtual bool break_checking() = 0;
  virtual void set_break_checking(bool on) = 0;
  // 0Dh
  virtual void disk_reset() = 0;
  // 35h / 25h for interrupt 24h.
  virtual CriticalErrorHandler critical_error_handler() = 0;
  virtual void set_critical_error_handler(CriticalErrorHandler handler) = 0;
  // The 127 bytes at offset 81h of the program segment prefix.
  virtual std::array<uint8_t, 127> command_tail() = 0;
  // The environment block: "NAME=value" entries in order.
  virtual std::vector<std::string> environment() = 0;
  // The signal (SIGTERM, SIGHUP) whose end of the run is pending, or 0.
  virtual int pending_termination() = 0;
  // 4Ch: end the process. A pending termination signal ends it by that signal.
  [[noreturn]] virtual void terminate_process(uint8_t exit_code) = 0;
};

// Forwards every call to another DosServices: a double overrides only the
// calls it wants to change.
class DosServicesWrapper : public DosServices {
 public:
  explicit DosServicesWrapper(DosServices& target) : target_(target) {}

  DosResult<Handle> open(const std::string& name, uint8_t access) override { return target_.open(name, access); }
  DosResult<Handle> create(const std::string& name, uint8_t attribute) override { return target_.create(name, attribute); }
  DosStatus close(Handle handle) override { return target_.close(handle); }
  DosResult<uint16_t> read(Handle handle, uint8_t* buffer, uint16_t count) override { return target_.read(handle, buffer, count); }
  DosResult<uint16_t> write(Handle handle, const uint8_t* buffer, uint16_t count) override { return target_.write(handle, buffer, count); }
  DosResult<uint32_t> seek(Handle handle, int32_t offset, SeekMethod method) override { return target_.seek(handle, offset, method); }
  DosResult<uint16_t> device_information(Handle handle) override { return target_.device_information(handle); }
  DosStatus set_device_information(Handle handle, uint16_t info) override { return target_.set_device_information(handle, info); }
  DosStatus delete_file(const std::string& name) override { return target_.delete_file(name); }
  DosStatus find_first(const std::string& name, uint8_t mask, SearchArea& area) override { return target_.find_first(name, mask, area); }
  DosStatus find_next(SearchArea& area) override { return target_.find_next(area); }
  DosResult<FileIdentity> file_identity(const std::string& name) override { return target_.file_identity(name); }
  DosResult<FileIdentity> handle_identity(Handle handle) override { return target_.handle_identity(handle); }
  uint8_t current_drive() override { return target_.current_drive(); }
  DosResult<std::string> current_directory(uint8_t drive) override { return target_.current_directory(drive); }
  uint16_t extended_error() override { return target_.extended_error(); }
  DosVersion version() override { return target_.version(); }
  void direct_console_output(uint8_t byte) override { target_.direct_console_output(byte); }
  uint8_t flush_and_read_key() override { return target_.flush_and_read_key(); }
  bool break_checking() override { return target_.break_checking(); }
  void set_break_checking(bool on) override { target_.set_break_checking(on); }
  void disk_reset() override { target_.disk_reset(); }
  CriticalErrorHandler critical_error_handler() override { return target_.critical_error_handler(); }
  void set_critical_error_handler(CriticalErrorHandler handler) override { target_.set_critical_error_handler(handler); }
  std::array<uint8_t, 127> command_tail() override { return target_.command_tail(); }
  std::vector<std::string> environment() override { return target_.environment(); }
  int pending_termination() override { return target_.pending_termination(); }
  [[noreturn]] void terminate_process(uint8_t exit_code) override {
    target_.terminate_process(exit_code);
    // The compiler does not carry [[noreturn]] through a virtual call.
    std::abort();
  }

 protected:
  DosServices& target() { return target_; }

 private:
  DosServices& target_;
};

}  // namespace kormix::platform
