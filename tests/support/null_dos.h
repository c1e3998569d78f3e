// A DOS with nothing behind it: every call that can fail fails with one
// chosen code (and 59h answers that code), and the others give the plainest
// answer: drive C:, version 5.00, no console output kept, a CR for every
// key, an empty command tail and environment, no pending signal. Break
// checking and the critical-error vector are kept as DOS keeps them.
//
// A fake derives from it and overrides only the calls it serves. Header
// only, so that the fuzz targets can use it without the test library.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos_services.h"

namespace kormix::testing {

class NullDos : public platform::DosServices {
 public:
  using Handle = platform::Handle;
  template <class T>
  using Result = platform::DosResult<T>;
  using Status = platform::DosStatus;

  explicit NullDos(uint16_t code) : code_(code) {}

  Result<Handle> open(const std::string&, uint8_t) override { return fail<Handle>(); }
  Result<Handle> create(const std::string&, uint8_t) override { return fail<Handle>(); }
  Status close(Handle) override { return fail<platform::Nothing>(); }
  Result<uint16_t> read(Handle, uint8_t*, uint16_t) override { return fail<uint16_t>(); }
  Result<uint16_t> write(Handle, const uint8_t*, uint16_t) override { return fail<uint16_t>(); }
  Result<uint32_t> seek(Handle, int32_t, platform::SeekMethod) override { return fail<uint32_t>(); }
  Result<uint16_t> device_information(Handle) override { return fail<uint16_t>(); }
  Status set_device_information(Handle, uint16_t) override { return fail<platform::Nothing>(); }
  Status delete_file(const std::string&) override { return fail<platform::Nothing>(); }
  Status find_first(const std::string&, uint8_t, platform::SearchArea&) override { return fail<platform::Nothing>(); }
  Status find_next(platform::SearchArea&) override { return fail<platform::Nothing>(); }
  Result<platform::FileIdentity> file_identity(const std::string&) override { return fail<platform::FileIdentity>(); }
  Result<platform::FileIdentity> handle_identity(Handle) override { return fail<platform::FileIdentity>(); }
  uint8_t current_drive() override { return 2; }
  Result<std::string> current_directory(uint8_t) override { return fail<std::string>(); }
  uint16_t extended_error() override { return extended_error_; }
  platform::DosVersion version() override { return {5, 0}; }
  void direct_console_output(uint8_t) override {}
  uint8_t flush_and_read_key() override { return 0x0D; }
  bool break_checking() override { return break_checking_; }
  void set_break_checking(bool on) override { break_checking_ = on; }
  void disk_reset() override {}
  platform::CriticalErrorHandler critical_error_handler() override { return handler_; }
  void set_critical_error_handler(platform::CriticalErrorHandler handler) override { handler_ = handler; }
  std::array<uint8_t, 127> command_tail() override {
    std::array<uint8_t, 127> area{};
    area[0] = 0x0D;
    return area;
  }
  std::vector<std::string> environment() override { return {}; }
  int pending_termination() override { return 0; }
  [[noreturn]] void terminate_process(uint8_t) override {
    // The process is the test's; a fake has no business ending it.
    std::fputs("NullDos: terminate_process called\n", stderr);
    std::abort();
  }

  // What 59h answers from now on (until the next failure).
  void set_extended_error(uint16_t code) { extended_error_ = code; }

 protected:
  // A failure with the chosen code.
  template <class T>
  Result<T> fail() {
    return fail<T>(code_);
  }
  // A failure with another code, as a fake's own calls give it.
  template <class T>
  Result<T> fail(uint16_t code) {
    extended_error_ = code;
    return Result<T>::failure(code);
  }

 private:
  uint16_t code_;
  uint16_t extended_error_ = 0;
  bool break_checking_ = true;
  platform::CriticalErrorHandler handler_ = nullptr;
};

}  // namespace kormix::testing
