// Run-time errors: raising, error locations, the message catalogue, the
// report's pieces, the access-denial rule and the critical-error handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "runtime/program/critical_errors.h"
#include "runtime/program/run_scope.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"
#include "runtime/support/strings.h"
#include "runtime/support_bare_dos.h"
#include "support/fault_dos.h"

namespace kormix::runtime {
namespace {

using testing::BareDos;
using testing::DosFunction;
using testing::FaultDos;

// Checks the error support piece by piece, without starting a program: the catalogue's bytes and
// lookup, messages and reports, the location of an error, the mapping of DOS failures to error
// codes, and the exit prompt. The fixture opens a run-time scope over the fault double, so a test
// can set the shared error state by hand, call one function, and read back the code raised, the
// console text and the DOS calls. The bare layer below supplies the extended error and the hook in
// the disk reset. Console text and counters pile up in the one double, so loops that check them
// clear them for each case.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Runs call and returns the code it raised, or -1 when it raised nothing.
template <class F>
int raised_code(F&& call) {
  // Only the run-time's own exception becomes a code; others pass through and fail the test. Codes
  // are unsigned 16-bit numbers, so -1 cannot be mistaken for one.
  try {
    call();
  } catch (const RunTimeErrorRaised& raised) {
    return raised.code;
  }
  return -1;
}

class SupportErrors : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: the bare layer, the double over it, then
  // the scope that uses the double. They are destroyed the other way round, so the declarations
  // must keep this order.
  SupportErrors() : dos_(bare_), scope_(dos_, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}) {}

  BareDos bare_;
  FaultDos dos_;
  RunTimeScope scope_;
};

// The texts the catalogue must hold, as the user reads them.
const std::map<uint16_t, std::string> kTexts = {
    {0x1005, "Illegal function call"},
    {0x1007, "Out of memory"},
    {0x100E, "Out of string space"},
    {0x1010, "String formula too complex"},
    {0x1018, "Device timeout"},
    {0x1019, "Device fault"},
    {0x101B, "Out of paper"},
    {0x1034, "Bad file name or number"},
    {0x1035, "File not found"},
    {0x1036, "Bad file mode"},
    {0x1037, "File already open"},
    {0x1039, "Device I/O error"},
    {0x103D, "Disk full"},
    {0x103E, "Input past end of file"},
    {0x103F, "Bad record number"},
    {0x1040, "Bad file name"},
    {0x1043, "Too many files"},
    {0x1044, "Device unavailable"},
    {0x1046, "Permission denied"},
    {0x1047, "Disk not ready"},
    {0x1048, "Disk-media error"},
    {0x104B, "Path/File access error"},
    {0x104C, "Path not found"},
    {0x10FF, "Unprintable error"},
    {0x8007, "Hit any key to return to system"},
    {0x8008, " in "},
    {0x800B, "module "},
    {0x800C, " at address "},
    {0x9800, "Requires DOS 2.10 or later"},
};

// The block as stored: the marker, then each entry as its id low byte
// first, its text and a zero byte, then FFFFh; nothing else.
TEST(SupportCatalogue, TheBlockHoldsEveryEntryAsIdTextAndZero) {
  std::span<const uint8_t> block = message_catalogue();
  const std::string bytes(block.begin(), block.end());
  // Eight bytes of marker and two of end mark are the least a block can have. Stopping here also
  // keeps the substr at the end from starting before the block.
  ASSERT_GE(bytes.size(), 10u);
  EXPECT_EQ(bytes.substr(0, 8), "<<FMSG>>");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xFF");
  std::size_t size = 8 + 2;
  for (const auto& [id, text] : kTexts) {
    SCOPED_TRACE(id);
    // Disk full, 103Dh, becomes 3D 10, nine characters and a zero, 12 bytes in all. The search
    // starts at 8 to skip the marker, and it does not check the order of the entries.
    std::string entry{static_cast<char>(id & 0xFF), static_cast<char>(id >> 8)};
    entry += text;
    entry += '\0';
    EXPECT_NE(bytes.find(entry, 8), std::string::npos);
    for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << text;
    size += entry.size();
  }
  // With every expected entry found above, a larger block means an extra or a doubled entry, which
  // a lookup of the known ids would not notice.
  EXPECT_EQ(bytes.size(), size) << "entries beyond the catalogue's own";
}

TEST(SupportCatalogue, LookupFindsEveryTextAndNothingElse) {
  for (const auto& [id, text] : kTexts) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(message_text(id).has_value());
    EXPECT_EQ(*message_text(id), text);
  }
  // The lookup wants the full id: 0035h lacks the 1000h of the run-time errors, and 1135h agrees
  // with File not found in its low byte only. FFFFh is the end mark and must not be taken for an
  // entry.
  for (uint16_t id : {0x0035, 0x1000, 0x1001, 0x1035 + 0x100, 0x8000, 0x9801, 0xFFFF}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(message_text(id).has_value());
  }
}

TEST_F(SupportErrors, PrintMessageWritesTheTextOrTheFallback) {
  struct Case {
    uint16_t id;
    std::string printed;
  } const cases[] = {
      {53, "File not found"},
      {0x1035, "File not found"},
      {14, "Out of string space"},
      {1, "Unprintable error"},
      {200, "Unprintable error"},
      {0x10FE, "Unprintable error"},
      {0x8007, "Hit any key to return to system"},
      {0x800C, " at address "},
      {0x8001, "Unprintable error"},
      {0x9800, "Requires DOS 2.10 or later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    dos_.clear_console_output();
    dos_.reset_counters();
    // A number below 100h is looked up as a run-time error: 53 is 35h and finds entry 1035h, 14
    // finds 100Eh. Larger ids are taken as they stand. Where there is no entry, as for 200, which
    // would be 10C8h, the text of 10FFh is printed.
    print_message(c.id);
    EXPECT_EQ(dos_.console_output(), c.printed);
    // One 06h call per character.
    EXPECT_EQ(dos_.calls(DosFunction::DirectConsoleOutput), static_cast<int>(c.printed.size()));
  }
}

// What the user reads for every number a run can end with: the text of the
// catalogue, or "Unprintable error" for a number without one.
TEST_F(SupportErrors, EveryNumberIsReportedWithItsOwnTextOrAsUnprintable) {
  const ModuleHeader module{{'K', 'O', 'R', 'M', 'I', 'X', '1', ' '}, nullptr, {}, 0, nullptr};
  set_current_module(&module);
  // Set by hand, as no service runs here. The offset shows that the report keeps leading zeros.
  error_state().location = ErrorLocation{0x1A2B, 0x0C40};
  for (int number = 1; number <= 255; ++number) {
    SCOPED_TRACE(number);
    // 61 gives 103Dh and so Disk full; 60 gives 103Ch, which has no entry, and the fallback is
    // expected. 255 gives 10FFh, whose own text is the fallback's.
    auto text = kTexts.find(static_cast<uint16_t>(0x1000 + number));
    const std::string expected = text != kTexts.end() ? text->second : "Unprintable error";
    error_state().error_number = static_cast<uint16_t>(number);
    dos_.clear_console_output();
    report_error();
    EXPECT_EQ(dos_.console_output(), "\r\n" + expected + " in module KORMIX1  at address 1A2B:0C40\r\n");
  }
  // A start-up failure has no location.
  error_state().error_number = error::kRequiresDos210;
  // The loop's module and location are still set, so it must be the number itself that keeps them
  // out of this report.
  dos_.clear_console_output();
  report_error();
  EXPECT_EQ(dos_.console_output(), "\r\nRequires DOS 2.10 or later\r\n");
  // The module is a local of this test, so the pointer to it must not outlive the test.
  set_current_module(nullptr);
}

TEST_F(SupportErrors, RaiseStoresTheCodeReleasesTemporariesAndThrows) {
  // Two temporaries stand for an expression cut short by an error. The statement that would have
  // used them never finishes, so the raise itself has to give back both their slots and their
  // text.
  make_temporary(as_bytes("abandoned"));
  make_temporary(as_bytes("too"));
  EXPECT_EQ(raised_code([] { raise_error(61); }), 61);
  EXPECT_EQ(error_state().error_number, 61);
  EXPECT_EQ(detail::state().temporaries.in_use(), 0u);
  EXPECT_EQ(detail::state().space.used(), 0u);
}

void service_at(const CallSite& site, uint16_t code) {
  ServiceEntry entry(site);
  raise_error(code);
}

// Enters one service inside another, each with its own site, so that a test can tell which of the
// two was recorded.
void nested_service(const CallSite& site, uint16_t code) {
  ServiceEntry entry(site);
  service_at(CallSite::current(), code);
}

TEST_F(SupportErrors, TheLocationIsThatOfTheOutermostServiceCall) {
  CallSite first = CallSite::current();
  CallSite second = CallSite::current();
  ErrorLocation a = location_of(first);
  ErrorLocation b = location_of(second);
  // The same file gives the same segment; each site its own offset.
  EXPECT_EQ(a.segment, b.segment);
  EXPECT_NE(a.offset, b.offset);
  EXPECT_EQ(location_of(first).offset, a.offset);
  EXPECT_EQ(a.offset, static_cast<uint16_t>(((first.line() << 5) | (first.column() & 0x1F)) & 0xFFFF));

  EXPECT_EQ(raised_code([&] { nested_service(first, 53); }), 53);
  EXPECT_EQ(error_state().location.segment, a.segment);
  EXPECT_EQ(error_state().location.offset, a.offset);
  // The exception has to unwind both entries. A depth left above 0 would make the next service
  // look nested, and the old location would stay.
  EXPECT_EQ(error_state().service_depth, 0);

  // The next call of the program's code records its own site.
  EXPECT_EQ(raised_code([&] { service_at(second, 52); }), 52);
  EXPECT_EQ(error_state().location.offset, b.offset);
}

// One denial: the DOS version reported, the extended error that 59h would answer, and the run-time
// error that must come out.
struct DenialCase {
  platform::DosVersion version;
  uint16_t extended;
  uint16_t expected;
};

// Only 20h, a sharing violation, and 21h, a lock violation, become Permission denied, and only
// from DOS 3 on. Under 2.11 the same 20h stays a Path/File access error.
TEST_F(SupportErrors, AccessDenialDependsOnTheExtendedErrorFromDos3) {
  const DenialCase cases[] = {
      {{5, 0}, 0x20, error::kPermissionDenied},  {{5, 0}, 0x21, error::kPermissionDenied},
      {{3, 0}, 0x20, error::kPermissionDenied},  {{3, 30}, 0x21, error::kPermissionDenied},
      {{5, 0}, 0x05, error::kPathFileAccessError}, {{5, 0}, 0x52, error::kPathFileAccessError},
      {{2, 11}, 0x20, error::kPathFileAccessError}, {{2, 10}, 0x21, error::kPathFileAccessError},
  };
  for (const DenialCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + " ext " +
                 std::to_string(c.extended));
    dos_.set_version(c.version);
    bare_.set_extended_error(c.extended);
    dos_.reset_counters();
    EXPECT_EQ(raised_code([] { access_denial_error(); }), c.expected);
    // Below DOS 3 there is no 59h to ask.
    EXPECT_EQ(dos_.calls(DosFunction::ExtendedError), c.version.major >= 3 ? 1 : 0);
  }
}

struct CriticalCase {
  const char* name;
  // The rows below give a flag, the device's attribute word and the error code. The extended error
  // stands apart because the handler has to ask DOS for it.
  platform::CriticalError failure;
  uint16_t extended;
  uint16_t expected;
};

// The top bit of a device's attribute word, which marks a character device.
constexpr uint16_t kCharDevice = 0x8000;

// The extended error goes before the code: a disk that is not ready gives Permission denied with
// 20h, but Disk not ready with 15h. After that the code decides, and for not ready and unknown
// media the kind of device as well: a character device gives a timeout or an I/O error, a disk its
// own two errors.
TEST_F(SupportErrors, CriticalErrorsMapByTheTable) {
  using namespace platform::critical_code;
  const CriticalCase cases[] = {
      {"sharing violation first", {false, 0, kNotReady}, 0x20, error::kPermissionDenied},
      {"lock violation first", {true, kCharDevice, kWriteFault}, 0x21, error::kPermissionDenied},
      {"write protect", {false, 0, kWriteProtect}, 0x13, error::kPermissionDenied},
      {"invalid unit", {false, 0, kUnknownUnit}, 0x14, error::kDeviceUnavailable},
      {"out of paper", {true, kCharDevice, kOutOfPaper}, 0x1C, error::kOutOfPaper},
      {"write fault on a disk", {false, 0, kWriteFault}, 0x1D, error::kDeviceFault},
      {"write fault on a device", {true, kCharDevice, kWriteFault}, 0x1D, error::kDeviceFault},
      {"disk not ready", {false, 0, kNotReady}, 0x15, error::kDiskNotReady},
      {"disk media", {false, 0, kUnknownMedia}, 0x1A, error::kDiskMediaError},
      {"device not ready", {true, kCharDevice, kNotReady}, 0x15, error::kDeviceTimeout},
      {"device unknown media", {true, kCharDevice, kUnknownMedia}, 0x1A, error::kDeviceIoError},
      // The flag alone, or the attribute alone, does not make a character device.
      {"flag without char attribute", {true, 0, kNotReady}, 0x15, error::kDiskNotReady},
      {"char attribute without flag", {false, kCharDevice, kNotReady}, 0x15, error::kDiskNotReady},
      {"read fault", {false, 0, kReadFault}, 0x1E, error::kDeviceIoError},
      {"general failure", {true, kCharDevice, kGeneralFailure}, 0x1F, error::kDeviceIoError},
      {"CRC error", {false, 0, 0x04}, 0x17, error::kDeviceIoError},
  };
  for (const CriticalCase& c : cases) {
    SCOPED_TRACE(c.name);
    bare_.set_extended_error(c.extended);
    dos_.reset_counters();
    EXPECT_EQ(raised_code([&] { critical_error_handler(c.failure); }), c.expected);
    // Of the codes in the table, write protect alone has the disks reset.
    EXPECT_EQ(dos_.calls(DosFunction::DiskReset), c.failure.code == kWriteProtect ? 1 : 0);
    // The handler leaves by throwing and must clear the flag on that road too, or it would ignore
    // the next critical error.
    EXPECT_FALSE(error_state().critical_busy);
  }
}

TEST_F(SupportErrors, BelowDos3NoSharingViolationIsNoted) {
  dos_.set_version({2, 11});
  // From DOS 3 on this code would give Permission denied. Here the not-ready code has to decide,
  // and the count below shows that 59h was not even asked.
  bare_.set_extended_error(0x20);
  dos_.reset_counters();
  EXPECT_EQ(raised_code([] { critical_error_handler({false, 0, platform::critical_code::kNotReady}); }),
            error::kDiskNotReady);
  EXPECT_EQ(dos_.calls(DosFunction::ExtendedError), 0);
}

uint8_t g_nested_answer = 0xEE;
int g_nested_raised = 0;

TEST_F(SupportErrors, ACriticalErrorDuringItsOwnDiskResetIsIgnored) {
  // Neither starting value is the expected one: the answer must change from EEh to 0 and the
  // raised code from 0 to -1. A nested call that never ran would therefore be noticed.
  g_nested_answer = 0xEE;
  g_nested_raised = 0;
  // Write protect makes the outer call reset the disks, and this hook then calls the handler again
  // while the busy flag is set. The inner call must return, so that the outer one can go on and
  // raise its own error.
  bare_.on_disk_reset = [] {
    EXPECT_TRUE(error_state().critical_busy);
    g_nested_raised = raised_code([] { g_nested_answer = critical_error_handler({false, 0, 0x02}); });
  };
  EXPECT_EQ(raised_code([] { critical_error_handler({false, 0, platform::critical_code::kWriteProtect}); }),
            error::kPermissionDenied);
  EXPECT_EQ(g_nested_answer, 0);  // ignore
  EXPECT_EQ(g_nested_raised, -1);
  EXPECT_FALSE(error_state().critical_busy);

  // Busy alone: the answer is 0 and nothing is raised.
  error_state().critical_busy = true;
  EXPECT_EQ(critical_error_handler({false, 0, platform::critical_code::kNotReady}), 0);
  error_state().critical_busy = false;
}

TEST_F(SupportErrors, ThePromptWaitsForAKeyOnlyAfterAnErrorOnTheConsole) {
  struct Case {
    const char* name;
    uint16_t error_number;
    bool stdin_redirected;
    bool stdout_redirected;
    bool shown;
  } const cases[] = {
      {"error, console", 53, false, false, true},
      {"no error", 0, false, false, false},
      {"output redirected", 53, false, true, false},
      {"input redirected", 53, true, false, false},
      {"both redirected", 53, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Number 0 stands for a run without an error. The two flags are set by hand, as no start-up
    // has looked at the handles here.
    error_state().error_number = c.error_number;
    error_state().stdin_redirected = c.stdin_redirected;
    error_state().stdout_redirected = c.stdout_redirected;
    dos_.clear_console_output();
    dos_.reset_counters();
    exit_prompt();
    EXPECT_EQ(dos_.console_output(), c.shown ? "\r\nHit any key to return to system\r\n" : "");
    EXPECT_EQ(dos_.calls(DosFunction::FlushAndReadKey), c.shown ? 1 : 0);
    if (c.shown) {
      // The key is awaited after the text and before the last line end.
      const auto& log = dos_.call_log();
      auto key = std::find(log.begin(), log.end(), DosFunction::FlushAndReadKey);
      // The 33 characters before the key are a line end of 2 and the 31 of the text; the 2 after
      // it are the last line end.
      EXPECT_EQ(std::count(log.begin(), key, DosFunction::DirectConsoleOutput), 33);
      EXPECT_EQ(std::count(key, log.end(), DosFunction::DirectConsoleOutput), 2);
    }
  }
}

}  // namespace
}  // namespace kormix::runtime
