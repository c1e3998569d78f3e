/*
 * Checks FaultDos, a layer over a DosServices target that forwards calls or makes chosen ones
 * fail. A test adds rules saying which call fails and how, makes its calls through the layer, and
 * then looks at the results, at the rule's own count and at what reached the target. Injected
 * failures are decided before the target is called, so they leave no trace there. Console output,
 * keys, break checking and termination are handled in the layer itself.
 */
#include "support/fault_dos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kormix::testing {
namespace {

using platform::CriticalError;
using platform::DosResult;
using platform::DosStatus;
using platform::Handle;

// A target whose calls all succeed and leave a trace, so that a test can
// tell a forwarded call from an injected failure.
class TraceTarget : public platform::DosServices {
 public:
  std::vector<std::string> trace;
  // Collects the bytes of all writes in a row, so a shortened write shows by what is absent.
  std::string written;
  uint16_t real_extended_error = 0x02;
  // While this is not zero every open fails in the target itself, which is a real failure to the
  // layer above and not an injected one.
  uint16_t next_open_error = 0;
  platform::CriticalErrorHandler handler = nullptr;

  DosResult<Handle> open(const std::string& name, uint8_t) override {
    trace.push_back("open " + name);
    if (next_open_error) return DosResult<Handle>::failure(next_open_error);
    return DosResult<Handle>::success(5);
  }
  DosResult<Handle> create(const std::string& name, uint8_t) override {
    trace.push_back("create " + name);
    return DosResult<Handle>::success(6);
  }
  DosStatus close(Handle) override {
    trace.push_back("close");
    return DosStatus::success({});
  }
  DosResult<uint16_t> read(Handle, uint8_t*, uint16_t) override {
    trace.push_back("read");
    return DosResult<uint16_t>::success(0);
  }
  DosResult<uint16_t> write(Handle, const uint8_t* buffer, uint16_t count) override {
    trace.push_back("write");
    written.append(reinterpret_cast<const char*>(buffer), count);
    return DosResult<uint16_t>::success(count);
  }
  DosResult<uint32_t> seek(Handle, int32_t, platform::SeekMethod) override { return DosResult<uint32_t>::success(0); }
  DosResult<uint16_t> device_information(Handle) override { return DosResult<uint16_t>::success(0x80D3); }
  DosStatus set_device_information(Handle, uint16_t) override { return DosStatus::success({}); }
  DosStatus delete_file(const std::string& name) override {
    trace.push_back("delete " + name);
    return DosStatus::success({});
  }
  DosStatus find_first(const std::string&, uint8_t, platform::SearchArea&) override { return DosStatus::success({}); }
  DosStatus find_next(platform::SearchArea&) override { return DosStatus::failure(0x12); }
  DosResult<platform::FileIdentity> file_identity(const std::string&) override { return {}; }
  DosResult<platform::FileIdentity> handle_identity(Handle) override { return {}; }
  uint8_t current_drive() override { return 2; }
  DosResult<std::string> current_directory(uint8_t) override { return DosResult<std::string>::success(""); }
  uint16_t extended_error() override { return real_extended_error; }
  platform::DosVersion version() override { return {}; }
  void direct_console_output(uint8_t) override { trace.push_back("console"); }
  uint8_t flush_and_read_key() override {
    trace.push_back("key");
    return 'x';
  }
  bool break_checking() override { return true; }
  void set_break_checking(bool) override { trace.push_back("break"); }
  void disk_reset() override { trace.push_back("reset"); }
  platform::CriticalErrorHandler critical_error_handler() override { return handler; }
  void set_critical_error_handler(platform::CriticalErrorHandler h) override { handler = h; }
  std::array<uint8_t, 127> command_tail() override { return {}; }
  std::vector<std::string> environment() override { return {}; }
  int pending_termination() override { return 0; }
  // Reaching this would end the whole test run, so the layer has to end the process in its own
  // way.
  [[noreturn]] void terminate_process(uint8_t) override { std::abort(); }
};

class FaultDosTest : public ::testing::Test {
 protected:
  // Declared before the layer, because members are built in this order and the layer is built on
  // the target.
  TraceTarget target;
  FaultDos dos{target};

  // The error of each of `calls` opens in a row (0 = success).
  std::vector<uint16_t> open_errors(int calls) {
    std::vector<uint16_t> errors;
    for (int i = 0; i < calls; ++i) errors.push_back(dos.open("A", 0).error);
    return errors;
  }
};

TEST_F(FaultDosTest, OnceFailsOnlyTheNthCallAndFromThenOnEveryLaterOne) {
  struct Case {
    Times times;
    int nth;
    std::vector<uint16_t> expected;
  };
  // Every case makes four opens. A rule for the ninth call therefore never fires, and one from the
  // second call on fires three times.
  const Case cases[] = {
      {Times::Once, 1, {5, 0, 0, 0}},
      {Times::Once, 3, {0, 0, 5, 0}},
      {Times::FromThenOn, 2, {0, 5, 5, 5}},
      {Times::Once, 9, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "nth " << c.nth << (c.times == Times::Once ? " once" : " from then on"));
    // Rules and counters are both cleared, since nth is counted from the last reset: without it
    // the second case would begin at call 5.
    dos.clear_rules();
    dos.reset_counters();
    target.trace.clear();
    FaultRule& rule = dos.fail(DosFunction::Open, c.nth, 5, c.times);
    EXPECT_EQ(open_errors(4), c.expected);
    int failed = 0;
    for (uint16_t e : c.expected) failed += e != 0;
    EXPECT_EQ(rule.fired, failed);
    // A failed call never reaches the target.
    EXPECT_EQ(static_cast<int>(target.trace.size()), 4 - failed);
  }
}

TEST_F(FaultDosTest, PerFunctionCountingIgnoresOtherFunctionsAndGlobalCountingDoesNot) {
  // Calls: open(1) create(2) open(3) create(4) open(5).
  FaultRule& per_function = dos.fail(DosFunction::Open, 2, 5);
  // Counted over all calls, the fourth is the second create. The rule above counts opens alone, so
  // its second is call 3 overall.
  FaultRule& global = dos.fail(DosFunction::Create, 4, 3, Times::Once, Count::AllCalls);
  EXPECT_TRUE(dos.open("A", 0).ok());
  EXPECT_TRUE(dos.create("B", 0).ok());
  EXPECT_EQ(dos.open("A", 0).error, 5);
  EXPECT_EQ(dos.create("B", 0).error, 3);
  EXPECT_TRUE(dos.open("A", 0).ok());
  EXPECT_EQ(per_function.fired, 1);
  EXPECT_EQ(global.fired, 1);
  // Failed calls are counted and their names kept just like forwarded ones.
  EXPECT_EQ(dos.calls(DosFunction::Open), 3);
  EXPECT_EQ(dos.calls(DosFunction::Create), 2);
  EXPECT_EQ(dos.total_calls(), 5);
  EXPECT_EQ(dos.names(), (std::vector<std::string>{"A", "B", "A", "B", "A"}));
}

TEST_F(FaultDosTest, FailCallHitsWhateverFunctionHasThatIndexButNeverOneThatCannotFail) {
  // The version call takes index 1 but has no way to report an error, so this rule stays unfired;
  // the open is call 2 and the delete call 3.
  FaultRule& on_version = dos.fail_call(1, 5);
  FaultRule& on_delete = dos.fail_call(3, 5);
  dos.version();
  EXPECT_TRUE(dos.open("A", 0).ok());
  EXPECT_EQ(dos.delete_file("A").error, 5);
  EXPECT_EQ(on_version.fired, 0);
  EXPECT_EQ(on_delete.fired, 1);
  EXPECT_EQ(target.trace, (std::vector<std::string>{"open A"}));
}

TEST_F(FaultDosTest, ExtendedErrorAnswersTheRuleUntilARealFailure) {
  // A rule can be filled in further through the reference that fail returns, as long as this
  // happens before the call it is meant for.
  dos.fail(DosFunction::Open, 1, 5).extended_error = 0x20;
  dos.fail(DosFunction::Open, 2, 3);
  EXPECT_EQ(dos.open("A", 0).error, 5);
  EXPECT_EQ(dos.extended_error(), 0x20);
  EXPECT_TRUE(dos.create("B", 0).ok());
  EXPECT_EQ(dos.extended_error(), 0x20) << "a success leaves the last error";
  EXPECT_EQ(dos.open("A", 0).error, 3);
  EXPECT_EQ(dos.extended_error(), 3) << "default: the code returned";
  // The third open meets no rule and fails in the target, so from here the extended error must be
  // the target's and no longer the 3 left by the last rule.
  target.next_open_error = 2;
  target.real_extended_error = 0x02;
  EXPECT_EQ(dos.open("A", 0).error, 2);
  EXPECT_EQ(dos.extended_error(), 0x02) << "the target's own failure answers again";
}

// The handlers are plain functions with no object to report to, so they leave what they saw in
// static members. These outlast a test, which is why each test sets calls back to 0 first.
struct HandlerCall {
  static inline int calls = 0;
  static inline CriticalError seen{};
  static inline uint16_t extended_seen = 0;
  static inline FaultDos* dos = nullptr;
};

// Thrown to leave a DOS call from inside its handler, as a program does that never returns from a
// critical error.
struct CriticalRaised {
  uint8_t code;
};

uint8_t throwing_handler(const CriticalError& error) {
  ++HandlerCall::calls;
  HandlerCall::seen = error;
  // Asked while the failing call is still under way, so the layer must have its extended error
  // ready before it calls the handler. The dos pointer has to be set before this handler is used.
  HandlerCall::extended_seen = HandlerCall::dos->extended_error();
  throw CriticalRaised{error.code};
}

uint8_t ignoring_handler(const CriticalError& error) {
  ++HandlerCall::calls;
  HandlerCall::seen = error;
  return 0;
}

TEST_F(FaultDosTest, CriticalErrorReachesTheInstalledHandlerBeforeTheCallIsMade) {
  HandlerCall::calls = 0;
  HandlerCall::dos = &dos;
  dos.set_critical_error_handler(throwing_handler);
  // The three values are the not-a-disk-transfer flag, the device attribute and the error code,
  // which the handler must receive unchanged.
  dos.fail_critical(DosFunction::Write, 1, CriticalError{true, 0x8000, 0x02}).extended_error = 0x20;
  const uint8_t byte = 'x';
  try {
    dos.write(5, &byte, 1);
    // Reached only if the write returned, which means that the exception was swallowed on its way.
    FAIL() << "the handler did not throw through the call";
  } catch (const CriticalRaised& raised) {
    EXPECT_EQ(raised.code, 0x02);
  }
  EXPECT_EQ(HandlerCall::calls, 1);
  EXPECT_TRUE(HandlerCall::seen.not_disk_transfer);
  EXPECT_EQ(HandlerCall::seen.device_attribute, 0x8000);
  EXPECT_EQ(HandlerCall::extended_seen, 0x20);
  // The byte never got to the target: the handler runs first, and its exception ends the call.
  EXPECT_EQ(target.written, "");
}

TEST_F(FaultDosTest, CriticalErrorWhoseHandlerReturnsFailsTheCallWithGeneralFailure) {
  HandlerCall::calls = 0;
  dos.set_critical_error_handler(ignoring_handler);
  dos.fail_critical(DosFunction::Read, 1, CriticalError{false, 0, 0x0B});
  uint8_t buffer[4];
  // Once the handler returns, the caller sees the general failure and not the code 0x0B, which
  // only the handler is told.
  EXPECT_EQ(dos.read(5, buffer, 4).error, platform::dos_error::kGeneralFailure);
  EXPECT_EQ(HandlerCall::calls, 1);
  EXPECT_EQ(HandlerCall::seen.code, 0x0B);
}

TEST_F(FaultDosTest, ShortWriteWritesOnlyTheFirstBytes) {
  // The second write passes on three bytes. It still counts as a success, as on a full disk under
  // DOS, so a caller notices only by comparing the counts: 8 + 3 bytes arrive.
  dos.short_write(2, 3);
  const std::string text = "ABCDEFGH";
  auto data = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(dos.write(5, data, 8).value, 8);
  auto second = dos.write(5, data, 8);
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(second.value, 3);
  EXPECT_EQ(target.written, "ABCDEFGHABC");
}

TEST_F(FaultDosTest, ConsoleBreakAndTerminateStayInsideTheDouble) {
  dos.set_key('q');
  dos.direct_console_output('H');
  dos.direct_console_output('i');
  EXPECT_EQ(dos.flush_and_read_key(), 'q');
  dos.set_break_checking(false);
  dos.set_break_checking(true);
  // Neither the output, the key nor the break settings may touch the target, whose own key would
  // have been 'x'.
  EXPECT_TRUE(target.trace.empty());
  EXPECT_EQ(dos.console_output(), "Hi");
  EXPECT_EQ(dos.calls(DosFunction::FlushAndReadKey), 1);
  // The history holds each setting in the order made, so a test can see that a changed flag was
  // put back.
  EXPECT_EQ(dos.break_checking_history(), (std::vector<bool>{false, true}));
  dos.set_pending_termination(15);
  try {
    // This call may not return, so the layer throws instead; the exception carries the exit code
    // and the pending signal back to the test.
    dos.terminate_process(0);
  } catch (const ProcessTerminated& end) {
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.pending_signal, 15);
  }
  EXPECT_EQ(dos.exit_code(), 0);
}

TEST_F(FaultDosTest, CommandTailFromAStringEndsWithCarriageReturn) {
  dos.set_command_tail(" /D");
  auto area = dos.command_tail();
  // Three characters and the carriage return at index 3; DOS marks the end of a command tail this
  // way.
  EXPECT_EQ(std::string(area.begin(), area.begin() + 4), " /D\r");
  // The area has 127 bytes, so the last 73 of these are dropped and index 126 still holds text.
  dos.set_command_tail(std::string(200, 'x'));
  area = dos.command_tail();
  EXPECT_EQ(area[126], 'x') << "cut to the area, no room for the CR";
}

}  // namespace
}  // namespace kormix::testing
