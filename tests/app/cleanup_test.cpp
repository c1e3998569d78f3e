// The cleanup program over the real DOS layer in a temporary directory, with
// the fault double in between: the order of its effects on disk, and the
// failures a real disk does not give on demand (a full disk, a failing
// device, a failure at every single DOS call of a run).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/cleanup.h"
#include "app/sweep_dos.h"
#include "app/sweep_invariants.h"
#include "platform/posix_dos.h"
#include "runtime/program/program.h"
#include "support/fault_dos.h"

namespace kormix::app {
namespace {

namespace fs = std::filesystem;
using sweep::Reports;
using sweep::SweepDos;
using sweep::split_reports;
using testing::DosFunction;
using testing::FaultDos;

constexpr uint16_t kConsole = 0x80D3;  // 4400h of a terminal: console input and output
constexpr uint16_t kDiskFile = 0x0002;  // 4400h of a redirected handle: a file on C:

class CleanupTest : public ::testing::Test {
 protected:
  fs::path root;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kormix-app.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary) << bytes;
  }
  std::optional<std::string> read(const std::string& name) {
    if (!fs::is_regular_file(root / name)) return std::nullopt;
    std::ifstream in(root / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  bool exists(const std::string& name) { return fs::exists(root / name); }
  void start_over() {
    TearDown();
    fs::create_directories(root);
  }

  // A fresh layer over the directory, behind a fresh double whose standard
  // handles look like a terminal unless redirected is set.
  SweepDos& layer(const std::string& tail = "", bool redirected = false) {
    platform::PosixDosConfig config;
    config.start_directory = root.string();
    std::string error;
    real_ = platform::make_posix_dos(config, error);
    EXPECT_NE(real_, nullptr) << error;
    fault_ = std::make_unique<SweepDos>(*real_);
    fault_->set_command_tail(tail);
    fault_->set_environment({});
    fault_->set_device_information_answer(platform::kStandardInput, redirected ? kDiskFile : kConsole);
    fault_->set_device_information_answer(platform::kStandardOutput, redirected ? kDiskFile : kConsole);
    return *fault_;
  }

  // Runs the program once over the layer; every end gives exit code 0.
  std::string run_program(FaultDos& dos) {
    runtime::RunTimeOptions options;
    options.pause_rounds = 0;
    EXPECT_EQ(runtime::start_program(dos, module_header(), options), 0);
    return dos.console_output();
  }

  // Each DOS call of the last run, with the name it was given where it takes one.
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    std::size_t next_name = 0;
    for (DosFunction f : fault_->call_log()) {
      std::string entry = testing::function_name(f);
      if (f == DosFunction::Open || f == DosFunction::Create || f == DosFunction::DeleteFile ||
          f == DosFunction::FindFirst) {
        if (next_name < fault_->names().size()) entry += " " + fault_->names()[next_name++];
      }
      out.push_back(entry);
    }
    return out;
  }

 private:
  std::unique_ptr<platform::DosServices> real_;
  std::unique_ptr<SweepDos> fault_;
};

const std::string kPrompt = "\r\nHit any key to return to system\r\n";

std::size_t position(const std::vector<std::string>& trace, const std::string& entry, std::size_t from = 0) {
  for (std::size_t i = from; i < trace.size(); ++i)
    if (trace[i] == entry) return i;
  ADD_FAILURE() << "no " << entry << " in the trace";
  return trace.size();
}

TEST_F(CleanupTest, SweepClosesEachFileBeforeDeletingItAndWritesTheRecordLast) {
  write("Files.lst", "EMPTY.TXT\r\nDATA.TXT\r\n");
  write("EMPTY.TXT", "");
  write("DATA.TXT", std::string(100, 'd'));

  EXPECT_EQ(run_program(layer()), "");

  std::vector<std::string> t = trace();
  std::size_t list = position(t, "open C:\\FILES.LST");
  std::size_t record = position(t, "open C:\\FILEKILL.LST", list);
  std::size_t empty = position(t, "open C:\\EMPTY.TXT", record);
  std::size_t closed = position(t, "close", empty);
  std::size_t found = position(t, "find_first C:\\EMPTY.TXT", closed);
  std::size_t deleted = position(t, "delete_file C:\\EMPTY.TXT", found);
  std::size_t data = position(t, "open C:\\DATA.TXT", deleted);
  // The record reaches the disk only when its channel is closed, after every
  // file has been handled; DATA.TXT is never deleted.
  std::size_t first_write = position(t, "write");
  EXPECT_GT(first_write, data);
  for (const auto& entry : t) EXPECT_NE(entry, "delete_file C:\\DATA.TXT");
  EXPECT_EQ(read("filekill.lst"), "EMPTY.TXT\r\n");
}

TEST_F(CleanupTest, RecordedDeletionDeletesTheListLastAfterClosingIt) {
  write("filekill.lst", "A.TXT\r\nB.TXT\r\n");
  write("A.TXT", "");
  write("B.TXT", "b");

  EXPECT_EQ(run_program(layer("/D")), "");

  std::vector<std::string> t = trace();
  std::size_t list = position(t, "open C:\\FILEKILL.LST");
  std::size_t a = position(t, "delete_file C:\\A.TXT", list);
  std::size_t b = position(t, "delete_file C:\\B.TXT", a);
  std::size_t closed = position(t, "close", b);
  position(t, "delete_file C:\\FILEKILL.LST", closed);
  EXPECT_FALSE(exists("filekill.lst"));
  EXPECT_FALSE(exists("A.TXT"));
  EXPECT_FALSE(exists("B.TXT"));
}

TEST_F(CleanupTest, DiskFullWhileTheRecordIsClosed) {
  write("Files.lst", "A.TXT\r\nB.TXT\r\n");
  write("A.TXT", "");
  write("B.TXT", "");
  FaultDos& dos = layer();
  // Write 1 cuts the file at its first flush; write 2 carries the names.
  dos.short_write(2, 10);

  Reports r = split_reports(run_program(dos));

  EXPECT_EQ(r.messages, std::vector<std::string>{"Disk full"});
  EXPECT_EQ(r.rest, kPrompt);
  // The front of B.TXT that reached the disk is cut off: no later /D can
  // take "B.T" for a recorded name.
  EXPECT_EQ(read("filekill.lst"), "A.TXT\r\n");
  EXPECT_FALSE(exists("A.TXT"));
  EXPECT_FALSE(exists("B.TXT"));
}

TEST_F(CleanupTest, AFailingCloseAfterAReportGivesASecondReportAtTheSameAddress) {
  write("Files.lst", "A.TXT\r\nRO.TXT\r\n");
  write("A.TXT", "");
  write("RO.TXT", "");
  fs::permissions(root / "RO.TXT", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  FaultDos& dos = layer();
  dos.short_write(2, 2);

  Reports r = split_reports(run_program(dos));

  EXPECT_EQ(r.messages, (std::vector<std::string>{"Path/File access error", "Disk full"}));
  ASSERT_EQ(r.addresses.size(), 2u);
  EXPECT_EQ(r.addresses[0], r.addresses[1]);
  EXPECT_EQ(r.rest, kPrompt);  // the prompt comes once, at the very end
  EXPECT_EQ(read("filekill.lst"), "");  // "A." cut off again
  EXPECT_TRUE(exists("RO.TXT"));
}

TEST_F(CleanupTest, DiskFullInTheMiddleOfALongRecord) {
  std::string list;
  for (int i = 0; i < 60; ++i) {
    std::string name = "FILE" + std::to_string(1000 + i) + ".TMP";
    list += name + "\r\n";
    write(name, "");
  }
  write("Files.lst", list);
  FaultDos& dos = layer("", true);
  // The first flush, when name 37 no longer fits in the 512-byte buffer,
  // writes only 100 bytes: the channel is dropped, and the run ends there.
  dos.short_write(2, 100);

  Reports r = split_reports(run_program(dos));

  EXPECT_EQ(r.messages, std::vector<std::string>{"Disk full"});
  EXPECT_EQ(r.rest, "");  // redirected: no prompt
  // Seven whole lines of 14 bytes reached the disk; the front of the eighth is cut off.
  EXPECT_EQ(read("filekill.lst"), list.substr(0, 98));
  // Name 37 was deleted before its record failed; the ones after it stay.
  EXPECT_FALSE(exists("FILE1036.TMP"));
  EXPECT_TRUE(exists("FILE1037.TMP"));
}

// The line of the program's source that holds the occurrence-th call text
// (a commented-out line does not count).
int program_line(const std::string& call, int occurrence) {
  std::ifstream in(std::string(KORMIX_SOURCE_DIR) + "/app/cleanup.cpp");
  std::string text;
  int line = 0;
  int seen = 0;
  while (std::getline(in, text)) {
    ++line;
    std::size_t at = text.find(call);
    if (at == std::string::npos || text.find("//") < at) continue;
    if (++seen == occurrence) return line;
  }
  ADD_FAILURE() << "app/cleanup.cpp holds no call " << call << " number " << occurrence;
  return -1;
}

// An address's offset names its call site: the line in its upper eleven
// bits. (Which column a compiler gives a call is its own choice; the line
// is not.)
int line_of(const std::string& address) { return std::stoi(address.substr(5), nullptr, 16) >> 5; }

TEST_F(CleanupTest, EveryCloseOfTheProgramReportsTheAddressOfThatClose) {
  const struct {
    const char* what;
    std::string tail;
    std::string files_lst;  // empty: no Files.lst
    int nth_close;
    const char* call;  // the close in the program's source, and which one of that text
    int occurrence;
  } cases[] = {
      {"the listed file, after a length of 0", "", "E.TXT\r\n", 1, "close_channel(3);", 1},
      {"the listed file, after another length", "", "D.TXT\r\n", 1, "close_channel(3);", 2},
      {"Files.lst", "", "D.TXT\r\n", 2, "close_channel(1);", 1},
      // Not end_program's address: the sweep closes its record itself.
      {"filekill.lst after the sweep", "", "D.TXT\r\n", 3, "close_channel(2);", 1},
      {"filekill.lst after the recorded deletion", "/D", "", 1, "close_channel(1);", 2},
  };
  std::optional<std::string> segment;  // one source file: one segment
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    if (!c.files_lst.empty()) write("Files.lst", c.files_lst);
    write("filekill.lst", c.tail.empty() ? "" : "D.TXT\r\n");  // exists: no create, no extra close
    write("E.TXT", "");
    write("D.TXT", "d");
    FaultDos& dos = layer(c.tail, true);
    dos.fail(DosFunction::Close, c.nth_close, 0x06);
    Reports r = split_reports(run_program(dos));
    ASSERT_EQ(r.messages, std::vector<std::string>{"Path/File access error"});
    EXPECT_EQ(line_of(r.addresses[0]), program_line(c.call, c.occurrence) & 0x7FF)
        << "reported " << r.addresses[0] << ", the line of " << c.call;
    if (!segment) segment = r.addresses[0].substr(0, 4);
    EXPECT_EQ(r.addresses[0].substr(0, 4), *segment);
  }
}

// Notes every 40h: its bytes, and how many files had been deleted by then.
class WriteLog : public SweepDos {
 public:
  using SweepDos::SweepDos;
  struct Write {
    std::string bytes;
    std::size_t deleted;
  };
  std::vector<Write> writes;

  platform::DosResult<uint16_t> write(platform::Handle handle, const uint8_t* buffer, uint16_t count) override {
    writes.push_back({std::string(reinterpret_cast<const char*>(buffer), count), deleted.size()});
    return SweepDos::write(handle, buffer, count);
  }
};

// A listed line of exactly length bytes for file number index: ".\" runs
// in front of F<index>.TXT, whose digits take up an odd length.
std::string line_of_length(int index, std::size_t length) {
  std::string name = "F" + std::to_string(index) + ".TXT";
  if ((length - name.size()) % 2 != 0) name = "F0" + std::to_string(index) + ".TXT";
  std::string line;
  while (line.size() + name.size() < length) line += ".\\";
  return line + name;
}

TEST_F(CleanupTest, TheRecordReachesTheDiskAsOneFullBlockWhenIts513thByteArrives) {
  // Lengths of the listed lines (each then gets CR LF), so that the 512th
  // byte falls at each place a line puts its bytes: a line starting at 511 or
  // 512, a line end starting at 511 or 512, and a line end across 511 and 512.
  const struct {
    const char* what;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {"a line starts at byte 512", {126, 126, 126, 125, 20}},
      {"a line end starts at byte 512", {126, 126, 126, 20, 105}},
      {"a line starts at byte 513", {126, 126, 126, 126, 20}},
      {"a line end is bytes 511 and 512", {126, 126, 126, 20, 104, 20}},
      {"a line end starts at byte 513", {126, 126, 126, 20, 106}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    std::string list;
    std::string record;
    std::size_t carrier = 0;  // the line, counted from 1, whose record holds byte 513
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      std::string line = line_of_length(static_cast<int>(i + 1), c.lengths[i]);
      ASSERT_EQ(line.size(), c.lengths[i]);
      list += line + "\r\n";
      record += line + "\r\n";
      if (carrier == 0 && record.size() >= 513) carrier = i + 1;
      std::string host = line.substr(line.rfind('\\') + 1);
      write(host, "");
    }
    ASSERT_NE(carrier, 0u);
    write("Files.lst", list);
    platform::PosixDosConfig config;
    config.start_directory = root.string();
    std::string error;
    auto real = platform::make_posix_dos(config, error);
    ASSERT_NE(real, nullptr) << error;
    WriteLog dos(*real);
    dos.set_command_tail("");
    dos.set_device_information_answer(platform::kStandardInput, kDiskFile);
    dos.set_device_information_answer(platform::kStandardOutput, kDiskFile);

    EXPECT_EQ(run_program(dos), "");

    // Nothing reaches the disk until the line that carries byte 513 is
    // written; then the cut and one block of exactly 512 bytes.
    ASSERT_GE(dos.writes.size(), 2u);
    EXPECT_EQ(dos.writes[0].bytes, "");
    EXPECT_EQ(dos.writes[0].deleted, carrier);
    EXPECT_EQ(dos.writes[1].bytes.size(), 512u);
    EXPECT_EQ(dos.writes[1].bytes, record.substr(0, 512));
    EXPECT_EQ(dos.writes[1].deleted, carrier);
    EXPECT_EQ(read("filekill.lst"), record);
  }
}

struct DeviceFailure {
  const char* what;
  DosFunction function;
  int nth;
  platform::CriticalError critical;
  const char* message;
};

TEST_F(CleanupTest, DeviceFailuresBecomeTheirErrors) {
  const DeviceFailure cases[] = {
      {"drive not ready while searching", DosFunction::FindFirst, 1, {false, 0, 0x02}, "Disk not ready"},
      {"write-protected disk at the record", DosFunction::Write, 1, {false, 0, 0x00}, "Permission denied"},
      {"read fault in Files.lst", DosFunction::Read, 1, {false, 0, 0x0B}, "Device I/O error"},
      {"unknown media at the listed file", DosFunction::Open, 3, {true, 0, 0x07}, "Disk-media error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    write("Files.lst", "A.TXT\r\n");
    write("A.TXT", "");
    write("filekill.lst", "");  // opens at once: open 3 is A.TXT's
    FaultDos& dos = layer();
    dos.fail_critical(c.function, c.nth, c.critical);
    Reports r = split_reports(run_program(dos));
    EXPECT_EQ(r.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(r.rest, kPrompt);
  }
}

struct DosFailure {
  const char* what;
  DosFunction function;
  int nth;
  uint16_t error;
  std::optional<uint16_t> extended;
  const char* message;
};

TEST_F(CleanupTest, DosFailuresOfTheListsBecomeTheirErrors) {
  const DosFailure cases[] = {
      {"Files.lst: no handle left", DosFunction::Open, 1, 0x04, {}, "File not found"},
      {"filekill.lst: no handle left", DosFunction::Open, 2, 0x04, {}, "Too many files"},
      {"filekill.lst: held by another program", DosFunction::Open, 2, 0x05, 0x20, "Permission denied"},
      {"filekill.lst: access denied", DosFunction::Open, 2, 0x05, {}, "Path/File access error"},
      {"reading Files.lst: sharing violation", DosFunction::Read, 1, 0x05, 0x20, "Permission denied"},
      {"reading Files.lst: access denied", DosFunction::Read, 1, 0x05, {}, "Path/File access error"},
      {"a listed file: no directory entry left", DosFunction::Create, 2, 0x05, 0x52, "Too many files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    write("Files.lst", "NEW.TMP\r\n");  // missing: the Random open creates it
    FaultDos& dos = layer();
    auto& rule = dos.fail(c.function, c.nth, c.error);
    rule.extended_error = c.extended;
    Reports r = split_reports(run_program(dos));
    EXPECT_EQ(r.messages, std::vector<std::string>{c.message});
  }
}

// Becomes pending once the program has asked about the list `after` times.
class LateSignal : public FaultDos {
 public:
  LateSignal(platform::DosServices& target, int after) : FaultDos(target), after_(after) {}
  int pending_termination() override { return ++asked_ > after_ ? SIGTERM : 0; }

 private:
  int after_;
  int asked_ = 0;
};

TEST_F(CleanupTest, ATerminationSignalEndsTheSweepWithEveryDeletedNameRecorded) {
  write("Files.lst", "A.TXT\r\nB.TXT\r\nC.TXT\r\n");
  write("A.TXT", "");
  write("B.TXT", "");
  write("C.TXT", "");
  write("filekill.lst", "OLD.TXT\r\n");
  platform::PosixDosConfig config;
  config.start_directory = root.string();
  std::string error;
  auto real = platform::make_posix_dos(config, error);
  ASSERT_NE(real, nullptr) << error;
  LateSignal dos(*real, 2);
  dos.set_command_tail("");
  dos.set_device_information_answer(platform::kStandardInput, kConsole);
  dos.set_device_information_answer(platform::kStandardOutput, kConsole);

  EXPECT_EQ(run_program(dos), "");  // no report, no prompt

  EXPECT_EQ(read("filekill.lst"), "A.TXT\r\nB.TXT\r\n");
  EXPECT_FALSE(exists("A.TXT"));
  EXPECT_FALSE(exists("B.TXT"));
  EXPECT_TRUE(exists("C.TXT"));
}

TEST_F(CleanupTest, SweepFailingAtEveryDosCallKeepsItsPromises) {
  using sweep::Listed;
  const std::vector<Listed> listed = {
      {"EMPTY.TXT", "EMPTY.TXT", Listed::Empty},
      {"DATA.TXT", "DATA.TXT", Listed::Data},
      {"NEW.TMP", "new.tmp", Listed::Missing},
      {"SUB\\LOW.TXT", "sub/low.txt", Listed::Empty},
  };
  auto setup = [this] {
    start_over();
    write("Files.lst", "EMPTY.TXT\r\nDATA.TXT\r\nNEW.TMP\r\nSUB\\LOW.TXT\r\n");
    write("EMPTY.TXT", "");
    write("DATA.TXT", std::string(100, 'd'));
    write("sub/low.txt", "");
  };
  setup();
  FaultDos& clean = layer("", true);
  EXPECT_EQ(run_program(clean), "");
  const int total = clean.total_calls();
  ASSERT_GT(total, 10);

  int reported = 0;
  for (uint16_t error : {uint16_t{0x05}, uint16_t{0x1F}}) {
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE("DOS error " + std::to_string(error) + " at call " + std::to_string(k));
      setup();
      SweepDos& dos = layer("", true);
      dos.rules.push_back(&dos.fail_call(k, error));
      const sweep::Tree before = sweep::snapshot(root);
      Reports r = split_reports(run_program(dos));
      sweep::check_report_lines(r, 1);
      sweep::check_sweep(listed, std::nullopt,
                         {before, sweep::snapshot(root), dos.deleted, dos.write_failed, !r.messages.empty()});
      reported += !r.messages.empty();
    }
  }
  // The failures did reach the program (the loop is not vacuous).
  EXPECT_GT(reported, 0);
}

TEST_F(CleanupTest, RecordedDeletionFailingAtEveryDosCallKeepsItsPromises) {
  const std::string list = "A.TXT\r\n*.TMP\r\n";
  const std::vector<sweep::Recorded> lines = {{"A.TXT", {"A.TXT"}}, {"*.TMP", {"x.tmp", "y.tmp"}}};
  auto setup = [&] {
    start_over();
    write("filekill.lst", list);
    write("A.TXT", "a");
    write("x.tmp", "");
    write("y.tmp", "y");
    write("KEEP.TXT", "k");
  };
  setup();
  FaultDos& clean = layer("/D", true);
  EXPECT_EQ(run_program(clean), "");
  const int total = clean.total_calls();
  const std::vector<DosFunction> log = clean.call_log();
  ASSERT_GT(total, 5);

  int reported = 0;
  for (int k = 1; k <= total; ++k) {
    // A search with matches left never ends with an ordinary code: the
    // layer reports its host failures there as critical errors.
    if (log[k - 1] == DosFunction::FindNext) continue;
    SCOPED_TRACE("call " + std::to_string(k));
    setup();
    SweepDos& dos = layer("/D", true);
    dos.rules.push_back(&dos.fail_call(k, 0x05));
    const sweep::Tree before = sweep::snapshot(root);
    Reports r = split_reports(run_program(dos));
    sweep::check_report_lines(r, 1);
    sweep::check_recorded_deletion(lines, list, {"KEEP.TXT"},
                                   {before, sweep::snapshot(root), !r.messages.empty(),
                                    dos.calls(DosFunction::Write)});
    reported += !r.messages.empty();
  }
  EXPECT_GT(reported, 0);
}

}  // namespace
}  // namespace kormix::app
