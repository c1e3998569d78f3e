// A DOS services double that forwards to another layer (normally the real
// one), counts every call and fails chosen calls, so that every error road
// of the run-time layer can be driven from a unit test.
//
// By default it keeps the test process's console and signals out of the
// run: 06h output is captured, 0Ch/07h answers a preset key, 33h is only
// recorded, and 4Ch throws ProcessTerminated instead of ending the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos_services.h"

namespace kormix::testing {

// Every function of DosServices, in the order of the interface.
using DosFunction = platform::Service;
inline constexpr std::size_t kDosFunctionCount = static_cast<std::size_t>(DosFunction::TerminateProcess) + 1;

// "open", "write", ... for messages.
const char* function_name(DosFunction function);
// Whether the function can answer with a DOS error (and so can be failed).
bool can_fail(DosFunction function);

// How a rule's N is counted: among the calls of its function, or among all
// calls of the double (the global call index, 1-based).
enum class Count { PerFunction, AllCalls };
// Once: only call N. FromThenOn: call N and every later matching call.
enum class Times { Once, FromThenOn };

struct FaultRule {
  // OutOfMemory: the call throws std::bad_alloc, as a service whose memory ran out does.
  enum class Kind { DosError, CriticalError, ShortWrite, OutOfMemory };

  // The function whose calls the rule fails; empty: any function that can fail.
  std::optional<DosFunction> function;
  int nth = 1;
  Count count = Count::PerFunction;
  Times times = Times::Once;
  Kind kind = Kind::DosError;
  uint16_t dos_error = 0;                // DosError: the code the call fails with
  platform::CriticalError critical{};    // CriticalError: what the handler is given
  uint16_t short_count = 0;              // ShortWrite: the bytes 40h really writes
  // What 59h answers after the rule failed a call; empty: the code returned
  // (dos_error, or 1Fh after a critical error whose handler returned).
  std::optional<uint16_t> extended_error;
  // How many calls the rule has failed so far.
  int fired = 0;
};

// Thrown by terminate_process so that an in-process test can observe the end.
// Deliberately not a std::exception: a catch of those must not swallow it.
struct ProcessTerminated {
  uint8_t exit_code = 0;
  int pending_signal = 0;
};

class FaultDos : public platform::DosServicesWrapper {
 public:
  explicit FaultDos(platform::DosServices& target);

  // Rules. The returned reference stays valid until clear_rules(), so a test
  // may set extended_error on it or read fired afterwards.
  FaultRule& fail(DosFunction function, int nth, uint16_t dos_error, Times times = Times::Once,
                  Count count = Count::PerFunction);
  FaultRule& fail_critical(DosFunction function, int nth, platform::CriticalError error,
                           Times times = Times::Once, Count count = Count::PerFunction);
  FaultRule& short_write(int nth, uint16_t bytes_written, Times times = Times::Once,
                         Count count = Count::PerFunction);
  FaultRule& run_out_of_memory(DosFunction function, int nth, Times times = Times::Once);
  // Fails call number index of all calls (whatever function it is, if that
  // one can fail); for sweeps over every call of a run.
  FaultRule& fail_call(int index, uint16_t dos_error, Times times = Times::Once);
  void clear_rules();

  // Counters.
  int calls(DosFunction function) const;
  int total_calls() const { return total_calls_; }
  const std::vector<DosFunction>& call_log() const { return call_log_; }
  // The name argument of every open, create, delete_file and find_first, in order.
  const std::vector<std::string>& names() const { return names_; }
  void reset_counters();

  // Answers that replace the target's.
  void set_version(platform::DosVersion version) { version_ = version; }
  // The tail area: the bytes of text (at most 127), then 0Dh if it fits.
  void set_command_tail(const std::string& text);
  void set_environment(std::vector<std::string> entries) { environment_ = std::move(entries); }
  // 4400h on handle 0 or 1 (a redirected handle: e.g. 0x0002 for a file on C:).
  void set_device_information_answer(platform::Handle handle, uint16_t info) { device_info_[handle] = info; }
  void set_pending_termination(int signal_number) { pending_termination_ = signal_number; }
  void set_key(uint8_t key) { key_ = key; }
  // Sends 06h, 0Ch/07h and 33h to the target instead of capturing them.
  void pass_console_through(bool on) { pass_console_through_ = on; }

  // What the double recorded.
  const std::string& console_output() const { return console_output_; }
  void clear_console_output() { console_output_.clear(); }
  // The break-checking setting as last set (starts on), and every set in order.
  bool break_checking_state() const { return break_checking_; }
  const std::vector<bool>& break_checking_history() const { return break_checking_history_; }
  std::optional<uint8_t> exit_code() const { return exit_code_; }

  platform::DosResult<platform::Handle> open(const std::string& name, uint8_t access) override;
  platform::DosResult<platform::Handle> create(const std::string& name, uint8_t attribute) override;
  platform::DosStatus close(platform::Handle handle) override;
  platform::DosResult<uint16_t> read(platform::Handle handle, uint8_t* buffer, uint16_t count) override;
  platform::DosResult<uint16_t> write(platform::Handle handle, const uint8_t* buffer, uint16_t count) override;
  platform::DosResult<uint32_t> seek(platform::Handle handle, int32_t offset, platform::SeekMethod method) override;
  platform::DosResult<uint16_t> device_information(platform::Handle handle) override;
  platform::DosStatus set_device_information(platform::Handle handle, uint16_t info) override;
  platform::DosStatus delete_file(const std::string& name) override;
  platform::DosStatus find_first(const std::string& name, uint8_t mask, platform::SearchArea& area) override;
  platform::DosStatus find_next(platform::SearchArea& area) override;
  platform::DosResult<platform::FileIdentity> file_identity(const std::string& name) override;
  platform::DosResult<platform::FileIdentity> handle_identity(platform::Handle handle) override;
  uint8_t current_drive() override;
  platform::DosResult<std::string> current_directory(uint8_t drive) override;
  uint16_t extended_error() override;
  platform::DosVersion version() override;
  void direct_console_output(uint8_t byte) override;
  uint8_t flush_and_read_key() override;
  bool break_checking() override;
  void set_break_checking(bool on) override;
  void disk_reset() override;
  platform::CriticalErrorHandler critical_error_handler() override;
  void set_critical_error_handler(platform::CriticalErrorHandler handler) override;
  std::array<uint8_t, 127> command_tail() override;
  std::vector<std::string> environment() override;
  int pending_termination() override;
  [[noreturn]] void terminate_process(uint8_t exit_code) override;

 private:
  struct Injection {
    bool fails = false;     // the call must fail with error
    uint16_t error = 0;
    bool short_write = false;
    uint16_t short_count = 0;
  };

  // Counts the call; for a function that can fail, applies the first rule
  // that matches it (a critical error reaches the handler here).
  Injection enter(DosFunction function);
  template <class T>
  platform::DosResult<T> forwarded(platform::DosResult<T> result);

  std::deque<FaultRule> rules_;
  std::array<int, kDosFunctionCount> calls_{};
  int total_calls_ = 0;
  std::vector<DosFunction> call_log_;
  std::vector<std::string> names_;
  std::optional<uint16_t> injected_extended_error_;

  std::optional<platform::DosVersion> version_;
  std::optional<std::array<uint8_t, 127>> command_tail_;
  std::optional<std::vector<std::string>> environment_;
  std::map<platform::Handle, uint16_t> device_info_;
  std::optional<int> pending_termination_;
  uint8_t key_ = 0x0D;
  bool pass_console_through_ = false;
  std::string console_output_;
  bool break_checking_ = true;
  std::vector<bool> break_checking_history_;
  std::optional<uint8_t> exit_code_;
};

}  // namespace kormix::testing
