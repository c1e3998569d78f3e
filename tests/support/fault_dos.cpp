/*
 * Stands between the code under test and another DOS services layer, counting and logging each
 * call and failing those a test has chosen. Each override first goes through enter(), which
 * numbers the call and walks the rules in the order they were added. The override then answers the
 * injected failure, a preset or captured value, or the target's own result. The injected extended
 * error links the calls: enter() sets it, forwarded() drops it on a real failure, and
 * extended_error() answers it before asking the target.
 */
#include "fault_dos.h"

#include <algorithm>
#include <new>

namespace kormix::testing {

using platform::DosResult;
using platform::DosStatus;
using platform::Handle;

// The enum value is the index, so the names must keep the order of the enumerators. One name too
// few would still compile and leave a null pointer at the end.
const char* function_name(DosFunction function) {
  static constexpr std::array<const char*, kDosFunctionCount> kNames = {
      "open",          "create",       "close",          "read",
      "write",         "seek",         "device_information", "set_device_information",
      "delete_file",   "find_first",   "find_next",      "file_identity",
      "handle_identity", "current_drive", "current_directory", "extended_error",
      "version",       "direct_console_output", "flush_and_read_key", "break_checking",
      "set_break_checking", "disk_reset", "critical_error_handler", "set_critical_error_handler",
      "command_tail",  "environment",  "pending_termination", "terminate_process",
  };
  return kNames[static_cast<std::size_t>(function)];
}

// The functions listed are those whose overrides return a DosResult or DosStatus; the others
// cannot carry an error code. enter() asks here before it looks at the rules, so a rule set on
// Version, for one, does not fire.
bool can_fail(DosFunction function) {
  switch (function) {
    case DosFunction::Open:
    case DosFunction::Create:
    case DosFunction::Close:
    case DosFunction::Read:
    case DosFunction::Write:
    case DosFunction::Seek:
    case DosFunction::DeviceInformation:
    case DosFunction::SetDeviceInformation:
    case DosFunction::DeleteFile:
    case DosFunction::FindFirst:
    case DosFunction::FindNext:
    case DosFunction::FileIdentity:
    case DosFunction::HandleIdentity:
    case DosFunction::CurrentDirectory:
      return true;
    default:
      return false;
  }
}

FaultDos::FaultDos(platform::DosServices& target) : DosServicesWrapper(target) {}

namespace {
FaultRule rule_for(std::optional<DosFunction> function, int nth, Times times, Count count, FaultRule::Kind kind) {
  FaultRule rule;
  rule.function = function;
  rule.nth = nth;
  rule.times = times;
  rule.count = count;
  rule.kind = kind;
  return rule;
}
}  // namespace

// nth is compared with the running counters, not with the calls made since the rule was added:
// after three writes, a Once rule with nth 1 cannot fire until reset_counters() restarts the
// numbering, while nth 4 hits the next write. rules_ is a deque because its emplace_back leaves
// references to earlier rules valid.
FaultRule& FaultDos::fail(DosFunction function, int nth, uint16_t dos_error, Times times, Count count) {
  FaultRule& rule = rules_.emplace_back(rule_for(function, nth, times, count, FaultRule::Kind::DosError));
  rule.dos_error = dos_error;
  return rule;
}

FaultRule& FaultDos::fail_critical(DosFunction function, int nth, platform::CriticalError error, Times times,
                                   Count count) {
  FaultRule& rule = rules_.emplace_back(rule_for(function, nth, times, count, FaultRule::Kind::CriticalError));
  rule.critical = error;
  return rule;
}

// The rule is tied to Write, so even under Count::AllCalls, where nth is a global call number,
// only writes are cut short.
FaultRule& FaultDos::short_write(int nth, uint16_t bytes_written, Times times, Count count) {
  FaultRule& rule = rules_.emplace_back(rule_for(DosFunction::Write, nth, times, count, FaultRule::Kind::ShortWrite));
  rule.short_count = bytes_written;
  return rule;
}

FaultRule& FaultDos::run_out_of_memory(DosFunction function, int nth, Times times) {
  return rules_.emplace_back(rule_for(function, nth, times, Count::PerFunction, FaultRule::Kind::OutOfMemory));
}

// index also counts calls that cannot fail. With version() as call 1 and open() as call 2, index 1
// fires on nothing and index 2 fails the open, so a sweep meets indexes at which fired stays 0.
FaultRule& FaultDos::fail_call(int index, uint16_t dos_error, Times times) {
  FaultRule& rule =
      rules_.emplace_back(rule_for(std::nullopt, index, times, Count::AllCalls, FaultRule::Kind::DosError));
  rule.dos_error = dos_error;
  return rule;
}

// Ends the life of the references the rule methods returned. The counters and an extended error
// already injected stay.
void FaultDos::clear_rules() { rules_.clear(); }

int FaultDos::calls(DosFunction function) const { return calls_[static_cast<std::size_t>(function)]; }

// Rules stay, and since numbering starts at 1 again, a Once rule can fire a second time: with nth
// 2 it hits the second call before the reset and the second one after it.
void FaultDos::reset_counters() {
  calls_.fill(0);
  total_calls_ = 0;
  call_log_.clear();
  names_.clear();
}

// The text "ABC" gives three bytes, 0Dh at index 3 and zeros after it; 127 bytes or more fill the
// whole area and leave no 0Dh.
void FaultDos::set_command_tail(const std::string& text) {
  std::array<uint8_t, 127> area{};
  std::size_t length = std::min(text.size(), area.size());
  std::copy_n(text.begin(), length, area.begin());
  if (length < area.size()) area[length] = 0x0D;
  command_tail_ = area;
}

FaultDos::Injection FaultDos::enter(DosFunction function) {
  ++total_calls_;
  int own_number = ++calls_[static_cast<std::size_t>(function)];
  call_log_.push_back(function);
  Injection injection;
  if (!can_fail(function)) return injection;

  // The first rule that is due decides and ends the search; one that does not match or is not yet
  // due leaves the call to later rules.
  for (FaultRule& rule : rules_) {
    if (rule.function && *rule.function != function) continue;
    if (rule.kind == FaultRule::Kind::ShortWrite && function != DosFunction::Write) continue;
    int number = rule.count == Count::PerFunction ? own_number : total_calls_;
    // For nth 3, Once is due at number 3 alone, FromThenOn at 3, 4, 5 and so on.
    bool due = rule.times == Times::Once ? number == rule.nth : number >= rule.nth;
    if (!due) continue;

    // Raised before the switch, so that a rule that throws bad_alloc, or whose handler does not
    // return, is counted as well.
    ++rule.fired;
    switch (rule.kind) {
      case FaultRule::Kind::DosError:
        injection.fails = true;
        injection.error = rule.dos_error;
        // Read when the rule fires, so a test can still set extended_error on the returned
        // reference after adding the rule.
        injected_extended_error_ = rule.extended_error.value_or(rule.dos_error);
        break;
      case FaultRule::Kind::CriticalError: {
        // The extended error is in place before the handler runs: the
        // handler asks 59h whether the failure was a sharing violation.
        injected_extended_error_ = rule.extended_error.value_or(platform::dos_error::kGeneralFailure);
        // The target is asked directly, so this lookup is not counted as a call and cannot shift
        // the numbers the rules go by. Without a handler the call just fails.
        platform::CriticalErrorHandler handler = target().critical_error_handler();
        if (handler) handler(rule.critical);
        injection.fails = true;
        injection.error = platform::dos_error::kGeneralFailure;
        break;
      }
      case FaultRule::Kind::ShortWrite:
        injection.short_write = true;
        injection.short_count = rule.short_count;
        break;
      case FaultRule::Kind::OutOfMemory:
        throw std::bad_alloc();
    }
    return injection;
  }
  return injection;
}

// A success keeps the injected code, so a caller may make further calls, such as a close, before
// it asks 59h and still gets the injected error.
template <class T>
DosResult<T> FaultDos::forwarded(DosResult<T> result) {
  // A real failure after an injected one: 59h answers the real one again.
  if (!result.ok()) injected_extended_error_.reset();
  return result;
}

DosResult<Handle> FaultDos::open(const std::string& name, uint8_t access) {
  Injection injection = enter(DosFunction::Open);
  // Recorded before the failure check, so names() also lists an open that a rule failed with an
  // error code.
  names_.push_back(name);
  if (injection.fails) return DosResult<Handle>::failure(injection.error);
  return forwarded(target().open(name, access));
}

DosResult<Handle> FaultDos::create(const std::string& name, uint8_t attribute) {
  Injection injection = enter(DosFunction::Create);
  names_.push_back(name);
  if (injection.fails) return DosResult<Handle>::failure(injection.error);
  return forwarded(target().create(name, attribute));
}

DosStatus FaultDos::close(Handle handle) {
  Injection injection = enter(DosFunction::Close);
  if (injection.fails) return DosStatus::failure(injection.error);
  return forwarded(target().close(handle));
}

DosResult<uint16_t> FaultDos::read(Handle handle, uint8_t* buffer, uint16_t count) {
  Injection injection = enter(DosFunction::Read);
  if (injection.fails) return DosResult<uint16_t>::failure(injection.error);
  return forwarded(target().read(handle, buffer, count));
}

// With a count of 512 and a short_count of 100, the target is given 100 bytes and its own answer
// is returned. A short_count above count changes nothing.
DosResult<uint16_t> FaultDos::write(Handle handle, const uint8_t* buffer, uint16_t count) {
  Injection injection = enter(DosFunction::Write);
  if (injection.fails) return DosResult<uint16_t>::failure(injection.error);
  // A short write really writes its first bytes, as a full disk does.
  if (injection.short_write) count = std::min(count, injection.short_count);
  return forwarded(target().write(handle, buffer, count));
}

DosResult<uint32_t> FaultDos::seek(Handle handle, int32_t offset, platform::SeekMethod method) {
  Injection injection = enter(DosFunction::Seek);
  if (injection.fails) return DosResult<uint32_t>::failure(injection.error);
  return forwarded(target().seek(handle, offset, method));
}

DosResult<uint16_t> FaultDos::device_information(Handle handle) {
  Injection injection = enter(DosFunction::DeviceInformation);
  if (injection.fails) return DosResult<uint16_t>::failure(injection.error);
  // The preset answer comes after the rules, so a handle that has one can still be made to fail.
  // set_device_information() does not change it.
  if (auto it = device_info_.find(handle); it != device_info_.end()) return DosResult<uint16_t>::success(it->second);
  return forwarded(target().device_information(handle));
}

DosStatus FaultDos::set_device_information(Handle handle, uint16_t info) {
  Injection injection = enter(DosFunction::SetDeviceInformation);
  if (injection.fails) return DosStatus::failure(injection.error);
  return forwarded(target().set_device_information(handle, info));
}

DosStatus FaultDos::delete_file(const std::string& name) {
  Injection injection = enter(DosFunction::DeleteFile);
  names_.push_back(name);
  if (injection.fails) return DosStatus::failure(injection.error);
  return forwarded(target().delete_file(name));
}

DosStatus FaultDos::find_first(const std::string& name, uint8_t mask, platform::SearchArea& area) {
  Injection injection = enter(DosFunction::FindFirst);
  names_.push_back(name);
  if (injection.fails) return DosStatus::failure(injection.error);
  return forwarded(target().find_first(name, mask, area));
}

DosStatus FaultDos::find_next(platform::SearchArea& area) {
  Injection injection = enter(DosFunction::FindNext);
  if (injection.fails) return DosStatus::failure(injection.error);
  return forwarded(target().find_next(area));
}

DosResult<platform::FileIdentity> FaultDos::file_identity(const std::string& name) {
  Injection injection = enter(DosFunction::FileIdentity);
  if (injection.fails) return DosResult<platform::FileIdentity>::failure(injection.error);
  return forwarded(target().file_identity(name));
}

DosResult<platform::FileIdentity> FaultDos::handle_identity(Handle handle) {
  Injection injection = enter(DosFunction::HandleIdentity);
  if (injection.fails) return DosResult<platform::FileIdentity>::failure(injection.error);
  return forwarded(target().handle_identity(handle));
}

uint8_t FaultDos::current_drive() {
  // The result is dropped because can_fail() is false for this function: enter() only counts and
  // logs it.
  enter(DosFunction::CurrentDrive);
  return target().current_drive();
}

DosResult<std::string> FaultDos::current_directory(uint8_t drive) {
  Injection injection = enter(DosFunction::CurrentDirectory);
  if (injection.fails) return DosResult<std::string>::failure(injection.error);
  return forwarded(target().current_directory(drive));
}

uint16_t FaultDos::extended_error() {
  enter(DosFunction::ExtendedError);
  // Reading does not clear the injected code; it is answered until another injection replaces it
  // or a real failure drops it.
  if (injected_extended_error_) return *injected_extended_error_;
  return target().extended_error();
}

platform::DosVersion FaultDos::version() {
  enter(DosFunction::Version);
  return version_ ? *version_ : target().version();
}

void FaultDos::direct_console_output(uint8_t byte) {
  enter(DosFunction::DirectConsoleOutput);
  if (pass_console_through_) {
    target().direct_console_output(byte);
  } else {
    console_output_.push_back(static_cast<char>(byte));
  }
}

uint8_t FaultDos::flush_and_read_key() {
  enter(DosFunction::FlushAndReadKey);
  return pass_console_through_ ? target().flush_and_read_key() : key_;
}

bool FaultDos::break_checking() {
  enter(DosFunction::BreakChecking);
  return pass_console_through_ ? target().break_checking() : break_checking_;
}

void FaultDos::set_break_checking(bool on) {
  enter(DosFunction::SetBreakChecking);
  // Recorded in both modes, so a test can check the state and history even while the setting also
  // reaches the target.
  break_checking_ = on;
  break_checking_history_.push_back(on);
  if (pass_console_through_) target().set_break_checking(on);
}

void FaultDos::disk_reset() {
  enter(DosFunction::DiskReset);
  target().disk_reset();
}

platform::CriticalErrorHandler FaultDos::critical_error_handler() {
  enter(DosFunction::CriticalErrorHandler);
  return target().critical_error_handler();
}

void FaultDos::set_critical_error_handler(platform::CriticalErrorHandler handler) {
  enter(DosFunction::SetCriticalErrorHandler);
  target().set_critical_error_handler(handler);
}

std::array<uint8_t, 127> FaultDos::command_tail() {
  enter(DosFunction::CommandTail);
  return command_tail_ ? *command_tail_ : target().command_tail();
}

std::vector<std::string> FaultDos::environment() {
  enter(DosFunction::Environment);
  return environment_ ? *environment_ : target().environment();
}

int FaultDos::pending_termination() {
  enter(DosFunction::PendingTermination);
  return pending_termination_ ? *pending_termination_ : target().pending_termination();
}

// The exit code is stored before the throw, so exit_code() answers it wherever the exception is
// caught. The target's terminate_process() is not called, and the pending signal is read without
// going through enter(), so it does not count as a call.
void FaultDos::terminate_process(uint8_t exit_code) {
  enter(DosFunction::TerminateProcess);
  exit_code_ = exit_code;
  throw ProcessTerminated{exit_code, pending_termination_ ? *pending_termination_ : target().pending_termination()};
}

}  // namespace kormix::testing
