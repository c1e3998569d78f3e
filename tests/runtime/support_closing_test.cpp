// The closing at the end of a run, over the real layer in a directory of
// its own: a channel that fails while it is closed gets its own report, and
// the closing goes on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_dos.h"
#include "runtime/files/channels.h"
#include "runtime/files/text_lines.h"
#include "runtime/program/program.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"
#include "support/fault_dos.h"

namespace kormix::runtime {
namespace {

using testing::DosFunction;
using testing::FaultDos;
using testing::Times;

namespace fs = std::filesystem;

// Each test puts a small program into g_body as a lambda, and start_program reaches it through
// kModule and test_entry. The body opens channels, writes lines, arms faults on the DOS double,
// notes a call site and then ends the run. After the run the test compares the console output, the
// calls counted by the double or the file left in the directory. The lambdas capture locals of
// their test by reference, so g_body has to be set anew before a run.
std::function<void()> g_body;
void test_entry() { g_body(); }
// The name field is eight bytes, so KORMIX1 is padded with a blank that the report prints too.
// This program has no string variables to hand over.
const ModuleHeader kModule{{'K', 'O', 'R', 'M', 'I', 'X', '1', ' '}, nullptr, {}, 1, &test_entry};

// The caller passes the site, so the test can work out the address that the report must show.
// ServiceEntry comes before the raise because it gives the run-time layer the location to report.
void failing_service(uint16_t code, CallSite site) {
  ServiceEntry entry(site);
  raise_error(code);
}

// The two blanks before "at" are the padding of the module name and the blank of the message
// itself.
std::string report_line(const std::string& text, const CallSite& site) {
  ErrorLocation location = location_of(site);
  // Four hex digits, the colon, four more and the terminating NUL take exactly ten bytes.
  char address[10];
  std::snprintf(address, sizeof address, "%04X:%04X", location.segment, location.offset);
  return "\r\n" + text + " in module KORMIX1  at address " + address + "\r\n";
}

// It starts with a line end of its own, so an empty line stands between the last report and the
// prompt.
const std::string kPrompt = "\r\nHit any key to return to system\r\n";

// The constants outlive the runs that use them. On disk the names come out in lower case, which is
// how file() must ask for them.
StringConstant kFirstFile("FIRST.LST");
StringConstant kSecondFile("SECOND.LST");
StringConstant kLine("LINE.TXT");

class SupportClosing : public ::testing::Test {
 protected:
  // The random number keeps test processes running side by side out of each other's files. The
  // directory has to exist before the layer is made, since it is the layer's start directory.
  SupportClosing() {
    std::random_device random;
    directory_ = fs::temp_directory_path() / ("kormix-support-" + std::to_string(random()));
    fs::create_directories(directory_);
    platform::PosixDosConfig config;
    config.start_directory = directory_.string();
    std::string error;
    real_ = platform::make_posix_dos(config, error);
    // A null layer comes with its reason in error; throwing here fails the test before anything
    // dereferences real_.
    if (!real_) throw std::runtime_error(error);
    dos_ = std::make_unique<FaultDos>(*real_);
    // An interactive console, so that the prompt shows where it is due.
    dos_->set_device_information_answer(0, 0x80D3);
    dos_->set_device_information_answer(1, 0x80D3);
  }
  // The double stands on the real layer, so it goes first, and both go before the directory is
  // removed. The error_code overload keeps a failed removal from throwing out of the destructor.
  ~SupportClosing() override {
    dos_.reset();
    real_.reset();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  // Returns the exit code, which these tests expect to be 0 even after a report. Rules, counters
  // and console output of dos_ outlast the call, so a test that runs twice must clear them itself.
  int run() { return start_program(*dos_, kModule, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}); }

  // Reads in binary so that CR LF is compared as written. A file that is not there reads as an
  // empty string, which fails a comparison with expected lines.
  std::string file(const std::string& name) const {
    std::ifstream in(directory_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path directory_;
  std::unique_ptr<platform::DosServices> real_;
  std::unique_ptr<FaultDos> dos_;
};

struct FailureCase {
  const char* name;
  // Called from inside the running program, after the channel was opened and written to, so that
  // neither of those steps meets the fault.
  std::function<void(FaultDos&)> inject;
  std::string text;
};

// Every 40h and 3Eh from the first on fails: the flushes and closes of the end.
const FailureCase kFailures[] = {
    {"short write", [](FaultDos& dos) { dos.short_write(1, 0, Times::FromThenOn); }, "Disk full"},
    {"write refused",
     [](FaultDos& dos) { dos.fail(DosFunction::Write, 1, platform::dos_error::kAccessDenied, Times::FromThenOn); },
     "Path/File access error"},
    {"critical write fault",
     [](FaultDos& dos) {
       dos.fail_critical(DosFunction::Write, 1, {false, 0, platform::critical_code::kWriteFault}, Times::FromThenOn);
     },
     "Device fault"},
    {"close refused",
     [](FaultDos& dos) { dos.fail(DosFunction::Close, 1, platform::dos_error::kInvalidHandle, Times::FromThenOn); },
     "Path/File access error"},
    // The channel goes with the failed close, so that its retry cannot fail again.
    {"close out of memory", [](FaultDos& dos) { dos.run_out_of_memory(DosFunction::Close, 1, Times::FromThenOn); },
     "Out of memory"},
    {"write out of memory", [](FaultDos& dos) { dos.run_out_of_memory(DosFunction::Write, 1, Times::FromThenOn); },
     "Out of memory"},
};

// A channel that fails in the closing at the end of a run gets a report of
// its own at the location where the run ended: the service that raised the
// first report, or end_program.
TEST_F(SupportClosing, AChannelFailingInTheClosingIsReportedWhereTheRunEnded) {
  struct Ending {
    const char* name;
    // Ends the run at the given site and is not expected to return.
    std::function<void(const CallSite&)> end;
    const char* first_report;  // null: none comes before the channel's
  };
  const Ending endings[] = {
      {"after a report", [](const CallSite& site) { failing_service(error::kFileNotFound, site); }, "File not found"},
      {"end_program", [](const CallSite& site) { end_program(site); }, nullptr},
  };
  for (const Ending& ending : endings) {
    for (const FailureCase& c : kFailures) {
      SCOPED_TRACE(std::string(ending.name) + ", " + c.name);
      // One double serves all twelve rounds. A rule left from the round before would still be
      // failing writes or closes while this round opens its file, and old output or counts would
      // spoil the comparisons below.
      dos_->clear_rules();
      dos_->clear_console_output();
      dos_->reset_counters();
      CallSite site;
      g_body = [&] {
        open_channel(kFirstFile, 1, -1, OpenMode::Output);
        write_line(1, kLine);
        // The line still waits in the channel's buffer here, so the fault first meets it when the
        // closing writes it out.
        c.inject(*dos_);
        site = CallSite::current();
        ending.end(site);
      };
      EXPECT_EQ(run(), 0);
      const std::string first = ending.first_report ? report_line(ending.first_report, site) : "";
      // For "after a report" with "short write" this is File not found, then Disk full at the same
      // address, then one prompt. For "end_program" first is empty and the channel's report alone
      // brings the prompt.
      EXPECT_EQ(dos_->console_output(), first + report_line(c.text, site) + kPrompt);
      EXPECT_EQ(dos_->calls(DosFunction::FlushAndReadKey), 1);
    }
  }
}

// A layer whose close enters a service of the run-time layer on its way, as
// a device's close might.
class EnteringOnClose : public FaultDos {
 public:
  using FaultDos::FaultDos;
  // Enters with a site other than the test's. Were it recorded during the closing, the channel's
  // report would show this address.
  platform::DosStatus close(platform::Handle handle) override {
    ServiceEntry entry(CallSite::current());
    return FaultDos::close(handle);
  }
};

TEST_F(SupportClosing, TheClosingAfterAReportRecordsNoNewLocation) {
  EnteringOnClose dos(*real_);
  dos.set_device_information_answer(0, 0x80D3);
  dos.set_device_information_answer(1, 0x80D3);
  CallSite site;
  g_body = [&] {
    open_channel(kFirstFile, 1, -1, OpenMode::Output);
    // Counting starts afresh after the open, so that the rule's first close is one made by the
    // closing.
    dos.reset_counters();
    dos.fail(DosFunction::Close, 1, platform::dos_error::kInvalidHandle);
    site = CallSite::current();
    failing_service(error::kFileNotFound, site);
  };
  EXPECT_EQ(start_program(dos, kModule, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}), 0);
  EXPECT_EQ(dos.console_output(),
            report_line("File not found", site) + report_line("Path/File access error", site) + kPrompt);
}

// Both channels hold an unwritten line, so the short writes hit each of them. The run's own error
// is a different one, which keeps its report apart from the two Disk full reports; a single prompt
// follows all three.
TEST_F(SupportClosing, EveryFailingChannelIsReportedAndTheClosingGoesOn) {
  CallSite site;
  g_body = [&] {
    open_channel(kFirstFile, 1, -1, OpenMode::Output);
    open_channel(kSecondFile, 2, -1, OpenMode::Output);
    write_line(1, kLine);
    write_line(2, kLine);
    dos_->short_write(1, 0, Times::FromThenOn);
    site = CallSite::current();
    failing_service(error::kBadFileMode, site);
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(dos_->console_output(), report_line("Bad file mode", site) + report_line("Disk full", site) +
                                        report_line("Disk full", site) + kPrompt);
}

// A caller that explains a run hears each report's number before its text
// is printed, the closing's too, and the catalogue gives it that text.
TEST_F(SupportClosing, TheReportObserverHearsEveryReportBeforeItIsPrinted) {
  struct Heard : ReportObserver {
    FaultDos* dos = nullptr;
    std::vector<std::pair<uint16_t, std::string>> reports;  // the number, and the output before it
    // Copies the console output as it stands at the call. A notice sent after printing would
    // already find its own report in the copy.
    void error_reported(uint16_t number) override { reports.emplace_back(number, dos->console_output()); }
  } heard;
  heard.dos = dos_.get();
  CallSite site;
  g_body = [&] {
    open_channel(kFirstFile, 1, -1, OpenMode::Output);
    write_line(1, kLine);
    dos_->short_write(1, 0, Times::FromThenOn);
    site = CallSite::current();
    failing_service(error::kBadFileMode, site);
  };
  EXPECT_EQ(start_program(*dos_, kModule, RunTimeOptions{.string_space_size = 4096, .pause_rounds = 1}, &heard), 0);
  const std::string first = report_line("Bad file mode", site);
  ASSERT_EQ(heard.reports.size(), 2u);
  EXPECT_EQ(heard.reports[0], std::make_pair(error::kBadFileMode, std::string()));
  // The second notice finds the first report complete and nothing of its own yet.
  EXPECT_EQ(heard.reports[1], std::make_pair(error::kDiskFull, first));
  EXPECT_EQ(dos_->console_output(), first + report_line("Disk full", site) + kPrompt);
  EXPECT_EQ(printed_message(error::kBadFileMode), "Bad file mode");
  EXPECT_EQ(printed_message(error::kRequiresDos210), "Requires DOS 2.10 or later");
  // A number without a text in the catalogue gets this general one.
  EXPECT_EQ(printed_message(200), "Unprintable error");
}

TEST_F(SupportClosing, TheClosingAfterAReportKeepsEveryWrittenLine) {
  CallSite site;
  g_body = [&] {
    open_channel(kFirstFile, 1, -1, OpenMode::Output);
    write_line(1, kLine);
    write_line(1, kLine);
    site = CallSite::current();
    failing_service(error::kFileNotFound, site);
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(dos_->console_output(), report_line("File not found", site) + kPrompt);
  // Both lines were only buffered when the error came, so the closing must have written them, in
  // order.
  EXPECT_EQ(file("first.lst"), "LINE.TXT\r\nLINE.TXT\r\n");
}

TEST_F(SupportClosing, AnOrderlyEndWritesTheBufferedLinesAndPrintsNothing) {
  g_body = [] {
    open_channel(kFirstFile, 1, -1, OpenMode::Output);
    write_line(1, kLine);
    end_program();
  };
  EXPECT_EQ(run(), 0);
  // No report was printed, so no prompt is due although both handles look like the console.
  EXPECT_EQ(dos_->console_output(), "");
  EXPECT_EQ(file("first.lst"), "LINE.TXT\r\n");
}

TEST_F(SupportClosing, ATerminationSignalClosesEveryChannelWithoutAPrompt) {
  g_body = [this] {
    open_channel(kFirstFile, 1, -1, OpenMode::Output);
    write_line(1, kLine);
    // The signal is only noted here; the next service the program enters, at_end_of_file below,
    // ends the run in its place.
    dos_->set_pending_termination(15);
    at_end_of_file(1);
    ADD_FAILURE() << "the run went on after the signal";
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(dos_->console_output(), "");
  EXPECT_EQ(dos_->calls(DosFunction::FlushAndReadKey), 0);
  EXPECT_EQ(file("first.lst"), "LINE.TXT\r\n");
  // The run switches break checking off, so true shows that this end restores it as well.
  EXPECT_TRUE(dos_->break_checking_state());
}

}  // namespace
}  // namespace kormix::runtime
