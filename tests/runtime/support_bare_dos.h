// The run-time support's tests: a DOS without disks, under the fault double.
//
// Support needs no files, so its unit tests stand the fault double on this
// small layer: every file function finds nothing, handles 0 and 1 are the
// console, the critical-error vector is kept as DOS keeps it, and a disk
// reset can be made to meet a critical error of its own.
#pragma once

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dos_services.h"

namespace kormix::testing {

class BareDos : public platform::DosServices {
 public:
  using Handle = platform::Handle;
  template <class T>
  using Result = platform::DosResult<T>;

  Result<Handle> open(const std::string&, uint8_t) override { return fail<Handle>(platform::dos_error::kFileNotFound); }
  Result<Handle> create(const std::string&, uint8_t) override { return fail<Handle>(platform::dos_error::kAccessDenied); }
  platform::DosStatus close(Handle) override { return fail<platform::Nothing>(platform::dos_error::kInvalidHandle); }
  Result<uint16_t> read(Handle, uint8_t*, uint16_t) override { return fail<uint16_t>(platform::dos_error::kInvalidHandle); }
  Result<uint16_t> write(Handle, const uint8_t*, uint16_t) override { return fail<uint16_t>(platform::dos_error::kInvalidHandle); }
  Result<uint32_t> seek(Handle, int32_t, platform::SeekMethod) override { return fail<uint32_t>(platform::dos_error::kInvalidHandle); }
  Result<uint16_t> device_information(Handle handle) override {
    information_asked.push_back(handle);
    if (handle <= platform::kStandardOutput) return Result<uint16_t>::success(0x80D3);
    return fail<uint16_t>(platform::dos_error::kInvalidHandle);
  }
  platform::DosStatus set_device_information(Handle, uint16_t) override { return fail<platform::Nothing>(platform::dos_error::kInvalidHandle); }
  platform::DosStatus delete_file(const std::string&) override { return fail<platform::Nothing>(platform::dos_error::kFileNotFound); }
  platform::DosStatus find_first(const std::string&, uint8_t, platform::SearchArea&) override { return fail<platform::Nothing>(platform::dos_error::kNoMoreFiles); }
  platform::DosStatus find_next(platform::SearchArea&) override { return fail<platform::Nothing>(platform::dos_error::kNoMoreFiles); }
  Result<platform::FileIdentity> file_identity(const std::string&) override { return fail<platform::FileIdentity>(platform::dos_error::kFileNotFound); }
  Result<platform::FileIdentity> handle_identity(Handle) override { return fail<platform::FileIdentity>(platform::dos_error::kInvalidHandle); }
  uint8_t current_drive() override { return 2; }
  Result<std::string> current_directory(uint8_t drive) override {
    if (drive == 0 || drive == 3) return Result<std::string>::success("");
    return fail<std::string>(platform::dos_error::kInvalidDrive);
  }
  uint16_t extended_error() override { return extended_error_; }
  platform::DosVersion version() override { return {5, 0}; }
  void direct_console_output(uint8_t) override {}
  uint8_t flush_and_read_key() override { return 0x0D; }
  bool break_checking() override { return true; }
  void set_break_checking(bool) override {}
  void disk_reset() override {
    if (on_disk_reset) on_disk_reset();
  }
  platform::CriticalErrorHandler critical_error_handler() override { return handler_; }
  void set_critical_error_handler(platform::CriticalErrorHandler handler) override { handler_ = handler; }
  std::array<uint8_t, 127> command_tail() override {
    std::array<uint8_t, 127> area{};
    area[0] = 0x0D;
    return area;
  }
  std::vector<std::string> environment() override { return {}; }
  int pending_termination() override { return 0; }
  [[noreturn]] void terminate_process(uint8_t) override { throw std::logic_error("BareDos cannot end a process"); }

  // The handles 4400h was asked about, in order.
  std::vector<Handle> information_asked;
  // What runs inside 0Dh (a test can raise a critical error there).
  std::function<void()> on_disk_reset;
  void set_extended_error(uint16_t code) { extended_error_ = code; }

 private:
  template <class T>
  Result<T> fail(uint16_t code) {
    extended_error_ = code;
    return Result<T>::failure(code);
  }

  uint16_t extended_error_ = 0;
  platform::CriticalErrorHandler handler_ = nullptr;
};

}  // namespace kormix::testing
