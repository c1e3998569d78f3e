// Every DOS call of a whole run failed in turn, once and from then on, with
// every kind of fault that call can meet: the way SQLite proves its I/O
// error roads. After each run the program's promises are checked on disk:
// exit code 0, only the report lines a failure allows, no host descriptor
// left open, nothing gone that may not go, and every deleted name recorded
// in order (short of the bytes of a failed write of the record itself).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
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
using platform::CriticalError;
using sweep::DeletionRun;
using sweep::Listed;
using sweep::Recorded;
using sweep::Reports;
using sweep::SweepDos;
using sweep::SweepRun;
using sweep::Tree;
using sweep::open_descriptors;
using sweep::snapshot;
using testing::Count;
using testing::DosFunction;
using testing::FaultDos;
using testing::FaultRule;
using testing::Times;

constexpr uint16_t kDiskFile = 0x0002;  // 4400h of a redirected handle: no exit prompt, no key wait

// One fault that a call can meet.
struct Fault {
  enum class Kind { DosError, Critical, ShortWrite } kind = Kind::DosError;
  uint16_t code = 0;                      // DosError: AX; ShortWrite: bytes really written
  std::optional<uint16_t> extended;       // DosError: what 59h answers afterwards
  CriticalError critical{};
  std::string describe() const {
    std::ostringstream out;
    switch (kind) {
      case Kind::DosError:
        out << "DOS error " << std::hex << code;
        if (extended) out << " (extended " << *extended << ")";
        break;
      case Kind::Critical:
        out << (critical.not_disk_transfer ? "device" : "disk") << " critical error " << std::hex
            << int(critical.code);
        break;
      case Kind::ShortWrite:
        out << "short write of " << code << " bytes";
        break;
    }
    return out.str();
  }
};

Fault dos(uint16_t code, std::optional<uint16_t> extended = std::nullopt) {
  return Fault{Fault::Kind::DosError, code, extended, {}};
}

// The functions a host device failure can reach (interrupt 24h).
bool touches_a_device(DosFunction f) {
  switch (f) {
    case DosFunction::Open:
    case DosFunction::Create:
    case DosFunction::Close:
    case DosFunction::Read:
    case DosFunction::Write:
    case DosFunction::Seek:
    case DosFunction::DeleteFile:
    case DosFunction::FindFirst:
    case DosFunction::FindNext:
    case DosFunction::FileIdentity:
    case DosFunction::HandleIdentity:
      return true;
    default:
      return false;
  }
}

// The DOS answers each function can give on this host, and the device failures.
std::vector<Fault> faults_for(DosFunction f) {
  using namespace platform::dos_error;
  std::vector<Fault> out;
  switch (f) {
    case DosFunction::Open:
      out = {dos(kFileNotFound), dos(kPathNotFound), dos(kTooManyOpenFiles), dos(kAccessDenied),
             dos(kAccessDenied, kSharingViolation)};
      break;
    case DosFunction::Create:
      out = {dos(kPathNotFound), dos(kAccessDenied, kCannotMake), dos(kAccessDenied, kSharingViolation),
             dos(kTooManyOpenFiles)};
      break;
    case DosFunction::Close:
      out = {dos(kInvalidHandle), dos(kAccessDenied, kSharingViolation), dos(kGeneralFailure)};
      break;
    case DosFunction::Read:
      out = {dos(kAccessDenied, kLockViolation), dos(kGeneralFailure)};
      break;
    case DosFunction::Write:
      out = {dos(kAccessDenied, kSharingViolation), dos(kGeneralFailure),
             Fault{Fault::Kind::ShortWrite, 0, std::nullopt, {}}, Fault{Fault::Kind::ShortWrite, 7, std::nullopt, {}}};
      break;
    case DosFunction::Seek:
      out = {dos(kGeneralFailure)};
      break;
    case DosFunction::DeviceInformation:
    case DosFunction::SetDeviceInformation:
    case DosFunction::HandleIdentity:
      out = {dos(kInvalidHandle), dos(kGeneralFailure)};
      break;
    case DosFunction::DeleteFile:
      out = {dos(kFileNotFound), dos(kPathNotFound), dos(kAccessDenied), dos(kAccessDenied, kSharingViolation)};
      break;
    case DosFunction::FindFirst:
      out = {dos(kPathNotFound), dos(kNoMoreFiles)};
      break;
    case DosFunction::FindNext:
      // A search with matches left never ends with an ordinary code: the
      // layer reports its host failures there as critical errors (below).
      break;
    case DosFunction::FileIdentity:
      out = {dos(kFileNotFound), dos(kPathNotFound), dos(kAccessDenied)};
      break;
    case DosFunction::CurrentDirectory:
      out = {dos(kInvalidDrive)};
      break;
    default:
      break;
  }
  if (touches_a_device(f)) {
    namespace cc = platform::critical_code;
    for (uint8_t code : {cc::kWriteProtect, cc::kUnknownUnit, cc::kNotReady, cc::kUnknownMedia, cc::kOutOfPaper,
                         cc::kWriteFault, cc::kReadFault, cc::kGeneralFailure}) {
      out.push_back(Fault{Fault::Kind::Critical, 0, std::nullopt, CriticalError{false, 0, code}});
    }
    // A character device that is not ready (a device named like a file).
    out.push_back(Fault{Fault::Kind::Critical, 0, std::nullopt, CriticalError{true, 0x8000, cc::kNotReady}});
  }
  return out;
}

// Long ".\" runs make the recorded names pass one 512-byte block.
std::string dotted(const std::string& name) {
  std::string out;
  for (int i = 0; i < 45; ++i) out += ".\\";
  return out + name;
}

const std::vector<Listed> kSweep = {
    {dotted("EMPTY1.TXT"), "EMPTY1.TXT", Listed::Empty},
    {dotted("empty2.txt"), "empty2.txt", Listed::Empty},
    {"DATA.TXT", "DATA.TXT", Listed::Data},
    {dotted("SUB\\EMPTY3.TXT"), "sub/EMPTY3.TXT", Listed::Empty},
    {"NEW.TXT", "new.txt", Listed::Missing},
    {dotted("SUB/Empty4.Txt"), "sub/empty4.txt", Listed::Empty},
    {"RODATA.TXT", "RODATA.TXT", Listed::ReadOnlyData},
    {dotted("EMPTY5.TXT"), "EMPTY5.TXT", Listed::Empty},
    {dotted("EMPTY6.TXT"), "EMPTY6.TXT", Listed::Empty},
    {"RO.TXT", "RO.TXT", Listed::ReadOnlyEmpty},  // ends the clean run with 75
};
const std::string kOldRecord = [] {
  std::string old;
  for (int i = 0; i < 200; ++i) old += "OLDNAME.TXT\r\n";  // longer than this run's record
  return old;
}();

const std::vector<Recorded> kDeletion = {
    {dotted("GONE1.TXT"), {"GONE1.TXT"}},
    {dotted("sub\\gone2.txt"), {"sub/gone2.txt"}},
    {"SUB\\*.LOG", {"sub/a.log", "sub/b.log", "sub/c.log"}},
    {dotted("GONE3.TXT"), {"GONE3.TXT"}},
    {dotted("GONE4.TXT"), {"gone4.txt"}},
    {dotted("GONE5.TXT"), {"GONE5.TXT"}},
    {dotted("GONE6.TXT"), {"GONE6.TXT"}},
};

// KORMIX_SWEEP_FAILURES=n shows up to n broken runs (default 5).
int failure_cap() {
  const char* cap = getenv("KORMIX_SWEEP_FAILURES");
  return cap ? atoi(cap) : 5;
}

class FaultSweepTest : public sweep::ScratchTreeTest {
 protected:
  void sweep_fixture(bool old_record) {
    start_over();
    std::string list;
    for (const auto& l : kSweep) {
      list += l.line + "\r\n";
      switch (l.state) {
        case Listed::Empty: write(l.host, ""); break;
        case Listed::Data: write(l.host, "data"); break;
        case Listed::Missing: break;
        case Listed::ReadOnlyEmpty: write(l.host, "", true); break;
        case Listed::ReadOnlyData: write(l.host, "kept", true); break;
      }
    }
    write("Files.lst", list);
    if (old_record) write("filekill.lst", kOldRecord);
    write("UNLISTED.TXT", "");  // zero-length but never listed
  }

  std::string deletion_list() const {
    std::string list;
    for (const auto& r : kDeletion) list += r.line + "\r\n";
    return list;
  }
  void deletion_fixture() {
    start_over();
    for (const auto& r : kDeletion)
      for (const auto& h : r.hosts) write(h, "x");
    write("filekill.lst", deletion_list());
    write("sub/keep.txt", "");
    write("KEEP.LOG", "");
  }

  std::unique_ptr<SweepDos> layer(const std::string& tail) {
    fds_without_layer_ = open_descriptors(true);
    platform::PosixDosConfig config;
    config.start_directory = root.string();
    std::string error;
    real_ = platform::make_posix_dos(config, error);
    EXPECT_NE(real_, nullptr) << error;
    auto dos = std::make_unique<SweepDos>(*real_);
    dos->set_command_tail(tail);
    dos->set_environment({});
    dos->set_device_information_answer(platform::kStandardInput, kDiskFile);
    dos->set_device_information_answer(platform::kStandardOutput, kDiskFile);
    return dos;
  }

  // One run; checks exit code, descriptors and the shape of the output.
  Reports run(SweepDos& dos, std::size_t most_reports) {
    int fds_before = open_descriptors();
    sweep::run_to_end(dos);
    EXPECT_EQ(open_descriptors(), fds_before) << "a host file descriptor was left open";
    Reports r = sweep::split_reports(dos.console_output());
    sweep::check_report_lines(r, most_reports);
    return r;
  }

  // Installs the fault at call k (global index); for a fault from then on,
  // every later call that can meet it fails the same way.
  void install(SweepDos& dos, int k, DosFunction at, const Fault& fault, Times times) {
    auto add = [&](DosFunction f) {
      FaultRule* rule = nullptr;
      switch (fault.kind) {
        case Fault::Kind::DosError:
          rule = &dos.fail(f, k, fault.code, times, Count::AllCalls);
          rule->extended_error = fault.extended;
          break;
        case Fault::Kind::Critical:
          rule = &dos.fail_critical(f, k, fault.critical, times, Count::AllCalls);
          break;
        case Fault::Kind::ShortWrite:
          rule = &dos.short_write(k, fault.code, times, Count::AllCalls);
          break;
      }
      dos.rules.push_back(rule);
    };
    add(at);
    if (times == Times::Once) return;
    for (std::size_t i = 0; i < testing::kDosFunctionCount; ++i) {
      auto f = static_cast<DosFunction>(i);
      if (f == at || !testing::can_fail(f)) continue;
      if (fault.kind == Fault::Kind::Critical && !touches_a_device(f)) continue;
      if (fault.kind == Fault::Kind::ShortWrite) continue;
      if (fault.kind == Fault::Kind::DosError) {
        // The same code, wherever that function can give it.
        bool meets = false;
        for (const Fault& g : faults_for(f)) meets |= g.kind == Fault::Kind::DosError && g.code == fault.code;
        if (!meets) continue;
      }
      add(f);
    }
  }

  // Runs the sweep over every call and fault; calls check after each run.
  template <class Fixture, class Check>
  int sweep_every_call(const std::string& tail, Fixture fixture, std::size_t most_reports, Check check,
                       int last_call = std::numeric_limits<int>::max()) {
    fixture();
    auto clean = layer(tail);
    Reports clean_reports = run(*clean, most_reports);
    const std::vector<DosFunction> log = clean->call_log();
    const std::optional<int> clean_first_output = clean->first_output_call;
    drop(clean);
    int runs = 0;
    int failed_runs = 0;
    for (int k = 1; k <= static_cast<int>(log.size()) && k <= last_call; ++k) {
      DosFunction at = log[k - 1];
      if (!testing::can_fail(at)) continue;
      for (const Fault& fault : faults_for(at)) {
        for (Times times : {Times::Once, Times::FromThenOn}) {
          SCOPED_TRACE(std::string(times == Times::Once ? "once: " : "from then on: ") + fault.describe() +
                       " at call " + std::to_string(k) + " (" + testing::function_name(at) + ")");
          fixture();
          auto dos = layer(tail);
          install(*dos, k, at, fault, times);
          const Tree before = snapshot(root);
          Reports r = run(*dos, most_reports);
          EXPECT_GE(dos->fired(), 1) << "the run did not reach the call it had before";
          if (times == Times::Once) {
            // One fault: its report, or none when the call's failure is no
            // error; a second only for a close after the run's own report.
            bool after_report = clean_first_output && k > *clean_first_output;
            EXPECT_LE(r.messages.size(), std::max<std::size_t>(clean_reports.messages.size(), 1) +
                                             (after_report ? 1 : 0));
          }
          // A run that ends with a report without faults ends with one with
          // them: no fault turns a failure into a normal end.
          if (!clean_reports.messages.empty()) {
            EXPECT_GE(r.messages.size(), 1u) << "the run ended without a report";
          }
          check(*dos, r, before);
          drop(dos);
          ++runs;
          // A few broken runs say enough; thousands would bury them.
          if (::testing::Test::HasFailure() && ++failed_runs >= failure_cap()) return runs;
        }
      }
    }
    return runs;
  }

  SweepRun sweep_run(const SweepDos& dos, const Reports& r, const Tree& before) const {
    // A failure from then on may fail the cut of the record as well.
    const bool lasting = std::any_of(dos.rules.begin(), dos.rules.end(), [](const FaultRule* rule) {
      return rule->times == Times::FromThenOn && rule->kind != FaultRule::Kind::ShortWrite;
    });
    return SweepRun{before, snapshot(root), dos.deleted, dos.write_failed, !r.messages.empty(), !lasting};
  }

  // Ends the layer; every descriptor it held must be closed with it.
  void drop(std::unique_ptr<SweepDos>& dos) {
    dos.reset();
    real_.reset();
    EXPECT_EQ(open_descriptors(true), fds_without_layer_) << "the layer left a descriptor behind";
  }

 private:
  std::unique_ptr<platform::DosServices> real_;
  int fds_without_layer_ = 0;
};

TEST_F(FaultSweepTest, ASweepFailingAtEveryCallKeepsItsPromises) {
  // Channels 1, 2 and 3 can each fail once more while they are closed.
  int runs = sweep_every_call("", [this] { sweep_fixture(true); }, 4,
                              [&](SweepDos& dos, const Reports& r, const Tree& before) {
                                sweep::check_sweep(kSweep, kOldRecord, sweep_run(dos, r, before));
                              });
  EXPECT_GT(runs, 500);
}

// Without an old record the output open takes its other road (3Ch, 3Eh,
// 3Dh again); the calls up to the first deletions are enough to cover it.
TEST_F(FaultSweepTest, ASweepThatCreatesItsRecordFailingAtEveryEarlyCallKeepsItsPromises) {
  int runs = sweep_every_call("", [this] { sweep_fixture(false); }, 4,
                              [&](SweepDos& dos, const Reports& r, const Tree& before) {
                                sweep::check_sweep(kSweep, std::nullopt, sweep_run(dos, r, before));
                              }, 60);
  EXPECT_GT(runs, 100);
}

TEST_F(FaultSweepTest, ARecordedDeletionFailingAtEveryCallKeepsItsPromises) {
  const std::string list = deletion_list();
  int runs = sweep_every_call("/D", [this] { deletion_fixture(); }, 2,
                              [&](SweepDos& dos, const Reports& r, const Tree& before) {
                                DeletionRun run{before, snapshot(root), !r.messages.empty(),
                                                dos.calls(DosFunction::Write)};
                                sweep::check_recorded_deletion(kDeletion, list, {"sub/keep.txt", "KEEP.LOG", "sub"}, run);
                              });
  EXPECT_GT(runs, 500);
}

// The two roads the sweep found, each on its own.

// The first flush cuts an old record before it writes; when that cut fails,
// the waiting block must not later be written over the old lines uncut.
TEST_F(FaultSweepTest, AFailedCutOfTheRecordLeavesNoOldLineBehind) {
  sweep_fixture(true);
  auto dos = layer("");
  dos->fail(DosFunction::Write, 1, platform::dos_error::kGeneralFailure);  // the zero-byte write: the cut
  Reports r = run(*dos, 1);
  ASSERT_EQ(r.messages, std::vector<std::string>{"Path/File access error"});
  std::string expected;
  for (const auto& l : kSweep) {
    if (expected.size() >= 512) break;
    if (l.state == Listed::Empty || l.state == Listed::Missing) expected += l.line + "\r\n";
  }
  std::string record = snapshot(root)["filekill.lst"].bytes;
  // The whole lines of the block that was waiting reach the disk at the
  // closing, after the cut; the front of the line it ended in does not.
  std::string block = expected.substr(0, 512);
  block.resize(block.rfind("\r\n") + 2);
  EXPECT_EQ(record, block);
  EXPECT_EQ(record.find("OLDNAME"), std::string::npos) << "old lines outlasted the failed cut";
  drop(dos);
}

// A file that is deleted is recorded, whatever a search for further matches
// of its plain name would have met.
TEST_F(FaultSweepTest, ADeletedFileIsRecordedWhateverTheSearchMeetsAfterIt) {
  for (uint8_t code : {platform::critical_code::kNotReady, platform::critical_code::kGeneralFailure}) {
    SCOPED_TRACE("critical error " + std::to_string(code));
    start_over();
    write("Files.lst", "A.TXT\r\nB.TXT\r\n");
    write("A.TXT", "");
    write("B.TXT", "");
    auto dos = layer("");
    dos->fail_critical(DosFunction::FindNext, 1, CriticalError{false, 0, code}, Times::FromThenOn);
    Reports r = run(*dos, 1);
    EXPECT_EQ(r.messages, std::vector<std::string>{});
    std::string record = snapshot(root)["filekill.lst"].bytes;
    EXPECT_EQ(record, "A.TXT\r\nB.TXT\r\n");
    EXPECT_FALSE(fs::exists(root / "A.TXT"));
    EXPECT_FALSE(fs::exists(root / "B.TXT"));
    drop(dos);
  }
}

}  // namespace
}  // namespace kormix::app
