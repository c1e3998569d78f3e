// What the user sees when a run fails: the report line, its address, the exit
// prompt on a terminal, and the start-up messages.
#include <sys/stat.h>

#include <map>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

using namespace std::chrono_literals;

// Drives the program into its failures and start-up messages and compares what the user sees, on a
// pseudo-terminal or through redirected streams. The tests build a directory with put(), start the
// program through run(), and take the report line apart with expect_report() or parse_report(); on
// a terminal, after_report() separates the exit prompt from that line. Table-driven tests whose
// runs change files call fresh_dir() for each case, because a sweep deletes files and leaves a
// record that would alter the next result.
const std::string kPrompt = "\r\nHit any key to return to system";

class ErrorReportTest : public KormixTest {
 protected:
  RunOptions on_terminal() {
    RunOptions options;
    options.input = Stream::Terminal;
    options.output = Stream::Terminal;
    return options;
  }
};

// Splits a terminal session into the report and what follows it.
std::string after_report(const std::string& output) {
  // The search starts at 2 to step over the line break that opens a report; otherwise that break
  // would be taken for the end of the line. For "\r\nMSG\r\nrest" the match is at 5, and "rest"
  // starts at 7.
  std::size_t end = output.find("\r\n", 2);
  return end == std::string::npos ? "" : output.substr(end + 2);
}

TEST_F(ErrorReportTest, OnATerminalThePromptWaitsForAKey) {
  put({{"A.TXT", ""}});
  RunOptions options = on_terminal();
  options.wait_for = kPrompt;
  options.quiet_before_key = 300ms;

  RunResult result = run({}, options);

  // The run was still waiting when no key had been typed.
  EXPECT_TRUE(result.waited_for_key);
  // Cuts the prompt off the end, since parse_report() is to see the report alone. If nothing
  // follows the report, the tail is empty and the whole output is parsed.
  std::string report = result.output.substr(0, result.output.size() - after_report(result.output).size());
  auto parsed = parse_report(report);
  ASSERT_TRUE(parsed.has_value()) << escaped(result.output);
  EXPECT_EQ(parsed->message, "File not found");
  // Comparing the whole tail also shows that after the key only a line break follows the prompt.
  EXPECT_EQ(escaped(after_report(result.output)), escaped(kPrompt + "\r\n"));
  EXPECT_FALSE(dir().exists("filekill.lst"));
}

TEST_F(ErrorReportTest, TheRecordedDeletionShowsThePromptToo) {
  RunOptions options = on_terminal();
  options.wait_for = kPrompt;
  options.key = 'q';

  RunResult result = run({"/D"}, options);

  // The key is 'q' and the expected tail has no 'q' in it, so an echoed key would fail here.
  EXPECT_EQ(escaped(after_report(result.output)), escaped(kPrompt + "\r\n"));
}

TEST_F(ErrorReportTest, ANormalRunOnATerminalPrintsNothingAndDoesNotWait) {
  put({{"Files.lst", "A.TXT\r\n"}, {"A.TXT", ""}});

  RunResult result = run({}, on_terminal());

  EXPECT_EQ(escaped(result.output), "");
  EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\\r\\n");
}

TEST_F(ErrorReportTest, ARedirectedHandleLeavesThePromptOut) {
  const struct {
    const char* what;
    Stream input;
    Stream output;
  } cases[] = {
      {"only standard input redirected", Stream::Null, Stream::Terminal},
      {"only standard input, from a file", Stream::File, Stream::Terminal},
      {"only standard input, from a pipe", Stream::Pipe, Stream::Terminal},
      {"standard output to a file", Stream::Terminal, Stream::File},
      {"standard output to a pipe", Stream::Terminal, Stream::Pipe},
      {"both redirected", Stream::Null, Stream::Pipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.input = c.input;
    options.input_data = "keys nobody asked for\r\n";
    options.output = c.output;
    // A run that waited would end only by the timeout.
    options.timeout = 5s;
    // All cases share one directory: with no Files.lst the sweep fails at its first open, so no
    // case leaves files that change the next.
    RunResult result = run({}, options);
    expect_report(result, "File not found");
  }
}

TEST_F(ErrorReportTest, EachFailingCallSiteHasItsOwnAddress) {
  struct Site {
    const char* what;
    std::vector<FileSpec> files;
    std::vector<std::string> arguments;
    std::string message;
    const char* read_only = nullptr;  // a file to make read-only first
  };
  const Site sites[] = {
      {"sweep: opening Files.lst", {}, {}, "File not found"},
      {"sweep: opening filekill.lst", {{"Files.lst", "A\r\n"}, {"filekill.lst/", ""}}, {}, "Path/File access error"},
      {"sweep: opening a listed name", {{"Files.lst", "\r\n"}}, {}, "Bad file name or number"},
      {"sweep: taking its length", {{"Files.lst", "SCRN:\r\n"}}, {}, "Illegal function call"},
      {"sweep: deleting it", {{"Files.lst", "NUL\r\n"}}, {}, "Path/File access error"},
      {"deletion: opening filekill.lst", {}, {"/D"}, "File not found"},
      {"deletion: deleting a recorded name", {{"filekill.lst", "A.TXT\r\n"}}, {"/D"}, "File not found"},
      {"deletion: deleting the list", {{"filekill.lst", ""}}, {"/D"}, "Path/File access error", "filekill.lst"},
  };
  // Keyed by offset, so that two sites reporting the same one collide and the failure message can
  // name both.
  std::map<std::string, std::string> offsets;  // offset -> site
  std::string segment;
  for (const auto& s : sites) {
    SCOPED_TRACE(s.what);
    fresh_dir();
    put(s.files);
    // Must follow put(), which creates the file. On Unix, removing a file depends on its
    // directory's permissions and not on its own mode, so the expected refusal has to come from
    // the program heeding the mode.
    if (s.read_only) chmod((dir() / s.read_only).c_str(), 0444);
    Report report = expect_report(run(s.arguments), s.message);
    // expect_report() returns an empty Report when there was none and has already recorded that
    // failure. Going on would store an empty offset and make a second such site look like a
    // duplicate.
    if (report.address.empty()) continue;
    auto [it, inserted] = offsets.emplace(report.offset, s.what);
    EXPECT_TRUE(inserted) << "same offset " << report.offset << " as " << it->second;
    // One code file, so one segment for every site.
    std::string this_segment = report.address.substr(0, 4);
    // The first site that reports sets the segment; the later ones are compared with it.
    if (segment.empty()) segment = this_segment;
    EXPECT_EQ(this_segment, segment);
  }
}

TEST_F(ErrorReportTest, OneCallSiteAlwaysHasTheSameAddress) {
  // Two different failures of the same open in the sweep, and the same
  // failure twice.
  put({{"Files.lst", "\r\n"}});
  Report empty_line = expect_report(run(), "Bad file name or number");
  put({{"Files.lst", "*.TXT\r\n"}});
  Report wildcard = expect_report(run(), "Bad file name");
  // Files.lst is left as it was, so this run repeats the previous failure exactly.
  Report again = expect_report(run(), "Bad file name");
  EXPECT_EQ(empty_line.address, wildcard.address);
  EXPECT_EQ(wildcard.address, again.address);
  // Three missing reports would have equal, empty addresses and pass the comparisons above; this
  // check rules that out.
  EXPECT_FALSE(wildcard.address.empty());
}

TEST_F(ErrorReportTest, RecordedNamesSurviveTheReport) {
  // The report comes first; the record is written out by the closing after it.
  put({{"Files.lst", "A.TXT\r\nB.TXT\r\nRO.TXT\r\n"}, {"A.TXT", ""}, {"B.TXT", ""}, {"RO.TXT", ""}});
  // RO.TXT is listed last, so two deletions succeed before the third is refused. It must be
  // missing from the record, because a name belongs there only once its file is gone.
  chmod((dir() / "RO.TXT").c_str(), 0444);
  expect_report(run(), "Path/File access error");
  EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\\r\\nB.TXT\\r\\n");
}

struct No87Case {
  const char* what;
  std::vector<std::string> environment;
  std::string echo;
};

// Only spaces are skipped, and only at the front: "   x" echoes "x", while a tab is echoed as it
// stands. When nothing is left after the skipping, not even a line break is printed.
const No87Case kNo87Cases[] = {
    {"a value", {"NO87=no coprocessor"}, "no coprocessor\r\n"},
    {"leading blanks are skipped", {"NO87=   x"}, "x\r\n"},
    {"a leading tab is not a blank", {"NO87=\tx"}, "\tx\r\n"},
    {"an empty value echoes nothing", {"NO87="}, ""},
    {"a value of blanks echoes nothing", {"NO87=   "}, ""},
    {"the name must match exactly", {"NO87X=x", "no87=x"}, ""},
};

TEST_F(ErrorReportTest, TheNo87EchoComesFirstOnEveryRun) {
  for (const auto& c : kNo87Cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.environment = c.environment;
    fresh_dir();
    put({{"Files.lst", "A.TXT\r\n"}, {"A.TXT", ""}});
    EXPECT_EQ(escaped(run({}, options).output), escaped(c.echo));
    // Has to be checked before the next run, which takes this record as its input. That run finds
    // A.TXT already deleted by the sweep, and so ends in a report.
    EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\\r\\n");
    // Also before a report.
    EXPECT_EQ(escaped(run({"/D"}, options).output.substr(0, c.echo.size())), escaped(c.echo));
  }
}

struct VersionCase {
  const char* what;
  std::vector<std::string> environment;
  std::string output;
};

// The cases fix the order of the start-up steps: a version 1 system ends the run before the NO87
// echo, while 2.00 echoes first and is then refused. 2.09 is the last version below the limit.
const VersionCase kVersionCases[] = {
    {"DOS 2.00", {"KORMIX_DOS_VERSION=2.00"}, "\r\nRequires DOS 2.10 or later\r\n"},
    {"DOS 2.09", {"KORMIX_DOS_VERSION=2.09"}, "\r\nRequires DOS 2.10 or later\r\n"},
    {"DOS 2.00 with NO87 echoes first",
     {"KORMIX_DOS_VERSION=2.00", "NO87=x"},
     "x\r\n\r\nRequires DOS 2.10 or later\r\n"},
    {"DOS 1.10 ends silently", {"KORMIX_DOS_VERSION=1.10"}, ""},
    {"DOS 1.10 ends before the NO87 echo", {"KORMIX_DOS_VERSION=1.10", "NO87=x"}, ""},
};

TEST_F(ErrorReportTest, TooOldASystemEndsBeforeAnythingIsTouched) {
  for (const auto& c : kVersionCases) {
    SCOPED_TRACE(c.what);
    fresh_dir();
    put({{"Files.lst", "A.TXT\r\n"}, {"A.TXT", ""}});
    // With both handles on a terminal a failure report would bring up the exit prompt, so its
    // absence here shows that these endings bypass it.
    RunOptions options = on_terminal();
    options.environment = c.environment;
    options.timeout = 5s;  // no prompt: a wait would end only by the timeout
    RunResult result = run({}, options);
    EXPECT_EQ(escaped(result.output), escaped(c.output));
    EXPECT_EQ(dir().listing(), (std::vector<std::string>{"A.TXT 0", "Files.lst 7"}));
  }
}

TEST_F(ErrorReportTest, DosTwoTenIsEnough) {
  // 2.10 is the lowest version accepted, next to the refused 2.09 above; 3.30 lies well clear of
  // the limit.
  for (const char* version : {"KORMIX_DOS_VERSION=2.10", "KORMIX_DOS_VERSION=3.30"}) {
    SCOPED_TRACE(version);
    fresh_dir();
    put({{"Files.lst", "A.TXT\r\n"}, {"A.TXT", ""}});
    RunOptions options;
    options.environment = {version};
    EXPECT_EQ(escaped(run({}, options).output), "");
    EXPECT_EQ(bytes_of("filekill.lst"), "A.TXT\\r\\n");
  }
}

}  // namespace
}  // namespace kormix::e2e
