// Start-up, the ends of a run and the error report, through a tiny program
// whose entry each test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "runtime/program/program.h"
#include "runtime/program/critical_errors.h"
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

// A run of start_program is checked from outside: the entry counts itself in g_entries and calls
// g_body, which each test replaces to end, fail or inspect the run. Underneath, a FaultDos logs
// calls, collects console output and injects faults, and passes the rest to a BareDos without
// disks. The tests then compare the order of calls, the printed text, the prompt and the settings
// given back. The globals are shared by the tests, so the fixture resets the counter and the body
// before each one.
StringDescriptor g_first;
StringDescriptor g_second;
// The module header hands this list to the run-time layer, which empties the listed variables at
// the start of a run and again at its end.
StringDescriptor* const g_variables[] = {&g_first, &g_second};
std::function<void()> g_body;
int g_entries = 0;

void test_entry() {
  // Counted before the body runs, because a body normally leaves by end_program or an error and
  // does not come back here.
  ++g_entries;
  g_body();
}

const ModuleHeader kModule{{'K', 'O', 'R', 'M', 'I', 'X', '1', ' '}, nullptr, g_variables, 1, &test_entry};

// A service of the test program's own: it fails with code.
void failing_service(uint16_t code, CallSite site = CallSite::current()) {
  // The entry must be made before the raise: its site is the one the report prints.
  ServiceEntry entry(site);
  raise_error(code);
}

std::string address_of(const CallSite& site) {
  ErrorLocation location = location_of(site);
  char text[10];
  std::snprintf(text, sizeof text, "%04X:%04X", location.segment, location.offset);
  return text;
}

// Gives the line as printed on the console, with its line ends. The name keeps its padding blank,
// hence two blanks before "at".
std::string report_line(const std::string& text, const CallSite& site) {
  return "\r\n" + text + " in module KORMIX1  at address " + address_of(site) + "\r\n";
}

const std::string kPrompt = "\r\nHit any key to return to system\r\n";

// Plays the handler that was installed before the program started; the tests compare its address
// to see that it is back.
uint8_t previous_handler(const platform::CriticalError&) { return 3; }

class SupportProgram : public ::testing::Test {
 protected:
  // The handler is set on bare_ directly, not through dos_, so that the call log begins with the
  // run's own calls.
  SupportProgram() : dos_(bare_) {
    g_entries = 0;
    g_body = [] { end_program(); };
    bare_.set_critical_error_handler(&previous_handler);
  }

  int run() { return start_program(dos_, kModule, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}); }

  int count(DosFunction function) const {
    const auto& log = dos_.call_log();
    return static_cast<int>(std::count(log.begin(), log.end(), function));
  }

  // Declared before dos_, which is constructed over it and must be destroyed first.
  BareDos bare_;
  FaultDos dos_;
};

TEST_F(SupportProgram, ANormalRunTakesEveryStepInOrderAndPrintsNothing) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(g_entries, 1);
  EXPECT_EQ(dos_.console_output(), "");
  // The full log is compared, so an extra call or a changed order fails the test. A setting is
  // read before it is replaced, since its old value is needed at the end.
  const std::vector<DosFunction> expected = {
      DosFunction::Version,
      DosFunction::Environment,
      DosFunction::CriticalErrorHandler,
      DosFunction::SetCriticalErrorHandler,
      DosFunction::DeviceInformation,
      DosFunction::DeviceInformation,
      DosFunction::BreakChecking,
      DosFunction::SetBreakChecking,
      // the end: break checking back first, then the critical-error vector
      DosFunction::SetBreakChecking,
      DosFunction::SetCriticalErrorHandler,
  };
  EXPECT_EQ(dos_.call_log(), expected);
  // The log shows two device queries but not their handles; the layer below noted them: output
  // first, then input.
  EXPECT_EQ(bare_.information_asked, (std::vector<platform::Handle>{1, 0}));
  EXPECT_EQ(bare_.critical_error_handler(), &previous_handler);
}

TEST_F(SupportProgram, TheUsersSettingsAreBackOnEveryRoad) {
  struct Case {
    const char* name;
    bool break_before;
    std::function<void()> body;
  } const cases[] = {
      {"normal end, break on", true, [] { end_program(); }},
      {"normal end, break off", false, [] { end_program(); }},
      {"error, break on", true, [] { failing_service(53); }},
      {"error, break off", false, [] { failing_service(53); }},
      {"entry comes back", true, [] {}},
      {"termination signal", true, [] { throw TerminationRequested{15}; }},
  };
  // One body simply returns and one throws the termination request itself; neither passes through
  // end_program, yet both must give the settings back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareDos bare;
    FaultDos dos(bare);
    bare.set_critical_error_handler(&previous_handler);
    // This goes through the double and so becomes the first entry of the history checked below.
    dos.set_break_checking(c.break_before);
    g_body = [&] {
      // During the run break checking is off and the handler is ours.
      EXPECT_FALSE(dos.break_checking_state());
      // Checked while the program runs, since after the run the handler is the previous one again.
      EXPECT_EQ(bare.critical_error_handler(), &critical_error_handler);
      c.body();
    };
    EXPECT_EQ(start_program(dos, kModule, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}), 0);
    EXPECT_EQ(dos.break_checking_state(), c.break_before);
    // With break checking on before, this is true, false, true: the test's own setting, the one at
    // start-up and the one at the end. With it off, three false entries show that the value is
    // written back even when nothing changes.
    EXPECT_EQ(dos.break_checking_history(), (std::vector<bool>{c.break_before, false, c.break_before}));
    EXPECT_EQ(bare.critical_error_handler(), &previous_handler);
    const auto& log = dos.call_log();
    // The search runs backwards, so a smaller distance from rbegin means a later call. After a
    // normal end the vector is the last entry, at distance 0, and break checking comes just before
    // it, at 1.
    auto last_break = std::find(log.rbegin(), log.rend(), DosFunction::SetBreakChecking);
    auto last_vector = std::find(log.rbegin(), log.rend(), DosFunction::SetCriticalErrorHandler);
    EXPECT_LT(last_vector - log.rbegin(), last_break - log.rbegin()) << "break checking goes back first";
  }
}

TEST_F(SupportProgram, ARunTimeErrorPrintsTheReportThenThePrompt) {
  CallSite site;
  g_body = [&] {
    site = CallSite::current();
    failing_service(53, site);
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(dos_.console_output(), report_line("File not found", site) + kPrompt);
  EXPECT_EQ(dos_.calls(DosFunction::FlushAndReadKey), 1);
  // The error ends the run; the entry is not called a second time.
  EXPECT_EQ(g_entries, 1);
}

TEST_F(SupportProgram, TheReportCarriesTheModuleNameAsStored) {
  // This name fills all eight bytes, so the report has a single blank before "at", where KORMIX1
  // has two.
  const ModuleHeader other{{'O', 'T', 'H', 'E', 'R', 'M', 'O', 'D'}, nullptr, g_variables, 1, &test_entry};
  CallSite site;
  g_body = [&] {
    site = CallSite::current();
    failing_service(200, site);
  };
  // Without the device bit the output counts as a file, which keeps the prompt out of the
  // comparison.
  dos_.set_device_information_answer(1, 0x0002);
  EXPECT_EQ(start_program(dos_, other, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}), 0);
  EXPECT_EQ(dos_.console_output(), "\r\nUnprintable error in module OTHERMOD at address " + address_of(site) + "\r\n");
}

TEST_F(SupportProgram, ThePromptComesOnlyWhenNeitherHandleIsRedirected) {
  struct Case {
    const char* name;
    // Bit 7 marks a device, bit 0 the console input and bit 1 the console output; a handle counts
    // as the console with bit 7 and either of the other two. So 80D1 and 80D2 pass, 80C0 is a
    // device with neither bit, and 0002 has bit 1 set but is a file, as bit 7 is clear.
    uint16_t output_info;
    uint16_t input_info;
    bool prompt;
  } const cases[] = {
      {"console both ways", 0x80D3, 0x80D3, true},
      {"console input bit alone", 0x80D1, 0x80D1, true},
      {"console output bit alone", 0x80D2, 0x80D2, true},
      {"output to a file", 0x0002, 0x80D3, false},
      {"input from a file", 0x80D3, 0x0002, false},
      {"output to NUL", 0x80C4, 0x80D3, false},
      {"input from another device", 0x80D3, 0x80C0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareDos bare;
    FaultDos dos(bare);
    dos.set_device_information_answer(1, c.output_info);
    dos.set_device_information_answer(0, c.input_info);
    CallSite site;
    g_body = [&] {
      site = CallSite::current();
      failing_service(61, site);
    };
    EXPECT_EQ(start_program(dos, kModule, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}), 0);
    // Redirection takes away the prompt and the wait for a key, but not the report.
    EXPECT_EQ(dos.console_output(), report_line("Disk full", site) + (c.prompt ? kPrompt : ""));
    EXPECT_EQ(dos.calls(DosFunction::FlushAndReadKey), c.prompt ? 1 : 0);
  }
}

TEST_F(SupportProgram, AFailedDeviceQueryCountsAsRedirected) {
  // The first query is the one for handle 1. Handle 0 still answers as the console, so the failed
  // query alone must hold the prompt back.
  dos_.fail(DosFunction::DeviceInformation, 1, platform::dos_error::kInvalidHandle);
  g_body = [] { failing_service(53); };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(dos_.calls(DosFunction::FlushAndReadKey), 0);
}

TEST_F(SupportProgram, AnOldSystemGetsTheStartupFailureAndNothingElse) {
  struct Case {
    platform::DosVersion version;
    // Whether the refusal is printed: a version 1 system is turned away silently, a version 2
    // system below 2.10 with the message.
    bool message;
    bool runs;
  } const cases[] = {
      {{1, 25}, false, false}, {{2, 0}, true, false},  {{2, 9}, true, false},
      {{2, 10}, false, true},  {{2, 11}, false, true}, {{3, 0}, false, true},
  };
  for (const Case& c : cases) {
    // The minor number is compared as a whole number, so 2.9 is older than 2.10 and is refused.
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
    BareDos bare;
    FaultDos dos(bare);
    bare.set_critical_error_handler(&previous_handler);
    dos.set_version(c.version);
    g_entries = 0;
    g_body = [] { end_program(); };
    EXPECT_EQ(start_program(dos, kModule), 0);
    EXPECT_EQ(g_entries, c.runs ? 1 : 0);
    EXPECT_EQ(dos.console_output(), c.message ? "\r\nRequires DOS 2.10 or later\r\n" : "");
    if (!c.runs) {
      // No setting touched, no prompt, no key.
      EXPECT_EQ(dos.calls(DosFunction::SetBreakChecking), 0);
      EXPECT_EQ(dos.calls(DosFunction::BreakChecking), 0);
      EXPECT_EQ(dos.calls(DosFunction::SetCriticalErrorHandler), 0);
      EXPECT_EQ(dos.calls(DosFunction::DeviceInformation), 0);
      EXPECT_EQ(dos.calls(DosFunction::FlushAndReadKey), 0);
      EXPECT_EQ(bare.critical_error_handler(), &previous_handler);
    }
    // Below version 2 the run stops at the version query; not even the environment is read.
    if (c.version.major < 2) {
      EXPECT_EQ(dos.call_log(), std::vector<DosFunction>{DosFunction::Version});
    }
  }
}

TEST_F(SupportProgram, TheNo87ValueIsEchoedFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    // The expected output with its line end; empty when nothing is echoed, so that a blank value
    // does not leave an empty line.
    std::string echo;
  } const cases[] = {
      {"not set", {"PATH=C:\\DOS"}, ""},
      {"a value", {"PATH=C:\\DOS", "NO87=Coprocessor off"}, "Coprocessor off\r\n"},
      {"leading blanks dropped", {"NO87=   x y "}, "x y \r\n"},
      {"empty", {"NO87="}, ""},
      {"blanks only", {"NO87=    "}, ""},
      {"a tab is not a blank", {"NO87=\t1"}, "\t1\r\n"},
      {"another name", {"NO87X=1", "XNO87=1", "no87=1"}, ""},
      {"the first entry counts", {"NO87=first", "NO87=second"}, "first\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The echo comes before the version is judged, so a refused system prints it too. With "NO87=
    // x y " version 5.0 gives "x y " and a line end, and 2.0 adds the refusal after it.
    for (platform::DosVersion version : {platform::DosVersion{5, 0}, platform::DosVersion{2, 0}}) {
      BareDos bare;
      FaultDos dos(bare);
      dos.set_environment(c.environment);
      dos.set_version(version);
      g_body = [] { end_program(); };
      EXPECT_EQ(start_program(dos, kModule), 0);
      // Also before the start-up failure's message.
      std::string expected = c.echo + (version.major == 2 ? "\r\nRequires DOS 2.10 or later\r\n" : "");
      EXPECT_EQ(dos.console_output(), expected);
    }
  }
}

TEST_F(SupportProgram, TheVariablesAreEmptyWhenTheProgramStarts) {
  // Leftovers of an earlier run: without clearing at start-up the body would see length 4 and this
  // array.
  uint8_t stale[4] = {'S', 'T', 'A', 'L'};
  g_first.length = 4;
  g_first.text = stale;
  g_second.length = 2;
  g_second.text = stale;
  g_body = [] {
    EXPECT_EQ(g_first.length, 0);
    EXPECT_EQ(g_first.text, nullptr);
    EXPECT_EQ(g_second.length, 0);
    // The program can fill them; the end leaves them empty again.
    assign_string(command_tail(), g_first);
    end_program();
  };
  // The tail must not be empty: it becomes "/D" in g_first, so that the checks after the run show
  // a variable being emptied and not one that was never filled.
  dos_.set_command_tail(" /d");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(g_first.length, 0);
  EXPECT_EQ(g_first.text, nullptr);
}

TEST_F(SupportProgram, ATerminationSignalEndsTheRunWithoutReportOrPrompt) {
  g_body = [] {
    // The exception passes through a live service entry, as it would when a signal is noticed
    // inside a real service.
    ServiceEntry entry(CallSite::current());
    throw TerminationRequested{15};
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(dos_.console_output(), "");
  EXPECT_EQ(dos_.calls(DosFunction::FlushAndReadKey), 0);
  EXPECT_EQ(dos_.break_checking_state(), true);
}

// A critical error in a DOS call, and memory running out inside one (a
// directory's index too large, say: the service throws), end the run with
// the report at the site of that call, and code 0.
TEST_F(SupportProgram, AFailureInsideADosCallBecomesTheReport) {
  struct Case {
    const char* what;
    // Arms the fault for the first open. It runs after the rules and counters are cleared, or the
    // clearing would remove it again.
    std::function<void(FaultDos&)> arm;
    const char* text;
  } const cases[] = {
      {"critical error",
       [](FaultDos& dos) {
         dos.fail_critical(DosFunction::Open, 1,
                           platform::CriticalError{false, 0, platform::critical_code::kNotReady});
       },
       "Disk not ready"},
      {"out of memory", [](FaultDos& dos) { dos.run_out_of_memory(DosFunction::Open, 1); }, "Out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallSite site;
    g_body = [&] {
      site = CallSite::current();
      // Without this entry the failure in the open below would have no site of the test's to be
      // reported at.
      ServiceEntry entry(site);
      // Unarmed, the layer would just answer that the file is not found and come back, and the
      // next line would fail the test.
      dos().open("A:\\FILES.LST", 0);
      ADD_FAILURE() << "the open came back";
    };
    dos_.clear_rules();
    dos_.reset_counters();
    dos_.clear_console_output();
    c.arm(dos_);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(dos_.console_output(), report_line(c.text, site) + kPrompt);
  }
}

// Before the standard handles are tested nothing says whether a prompt could
// be answered: memory running out there is reported without one, and no
// setting has been changed yet.
TEST_F(SupportProgram, MemoryRunningOutBeforeTheHandlesAreTestedIsReportedWithoutAPrompt) {
  // The copy of the environment, for the NO87 echo, finds no memory.
  class NoMemoryForTheEnvironment : public FaultDos {
   public:
    using FaultDos::FaultDos;
    // The environment is read right after the version, before the handler is replaced and the
    // handles are queried, so the failure comes at that early point.
    std::vector<std::string> environment() override { throw std::bad_alloc(); }
  } dos(bare_);
  EXPECT_EQ(start_program(dos, kModule, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}), 0);
  EXPECT_EQ(g_entries, 0);
  // No service has been entered yet, so the report carries the location of an empty call site.
  EXPECT_EQ(dos.console_output(), report_line("Out of memory", CallSite{}));
  EXPECT_EQ(dos.calls(DosFunction::FlushAndReadKey), 0);
  EXPECT_EQ(dos.calls(DosFunction::SetCriticalErrorHandler), 0);
  EXPECT_EQ(dos.calls(DosFunction::SetBreakChecking), 0);
}

TEST_F(SupportProgram, StringErrorsEndTheRunWithTheirReports) {
  struct Case {
    const char* name;
    uint16_t code;
    std::string text;
    std::function<void(const CallSite&)> body;
  } const cases[] = {
      {"21 temporaries", error::kStringFormulaTooComplex, "String formula too complex",
       [](const CallSite& site) {
         // Nothing takes these temporaries over, and the pool holds twenty: the call with i = 20
         // raises the error.
         for (int i = 0; i < 21; ++i) {
           command_tail(site);
         }
       }},
      {"no room", error::kOutOfStringSpace, "Out of string space",
       [](const CallSite& site) {
         // Each variable keeps its 100-byte text: the 4 KiB space runs out.
         static StringDescriptor held[64];
         // Assigning takes over the temporary, so the pool stays free and the space gives out
         // first: 64 texts of 100 bytes need 6400 of the 4096 bytes, so the error comes before the
         // loop ends.
         for (auto& h : held) assign_string(command_tail(site), h, site);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareDos bare;
    FaultDos dos(bare);
    // The leading blank is skipped when the tail is read, which leaves a text of exactly 100
    // bytes.
    dos.set_command_tail(" " + std::string(100, 'x'));
    // With the output redirected no prompt follows, and the report alone is compared.
    dos.set_device_information_answer(1, 0x0002);
    CallSite site;
    g_body = [&] {
      site = CallSite::current();
      // The site goes down to the string services, so the error they raise is reported at an
      // address the test knows.
      c.body(site);
      ADD_FAILURE() << "no error";
    };
    EXPECT_EQ(start_program(dos, kModule, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}), 0);
    EXPECT_EQ(dos.console_output(), report_line(c.text, site));
  }
}

}  // namespace
}  // namespace kormix::runtime
