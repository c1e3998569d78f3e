// The fault double as the program's sweeps use it: it also notes which
// deletions really happened, whether a write failed, and the call at which
// the first report began.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/cleanup.h"
#include "runtime/program/program.h"
#include "support/fault_dos.h"

namespace kormix::app::sweep {

// Runs the program once over dos, as far as it goes: every end of it returns
// 0 to its caller, and nothing, not even the end of the process, leaves it
// another way.
inline void run_to_end(testing::FaultDos& dos) {
  runtime::RunTimeOptions options;
  options.pause_rounds = 0;
  try {
    EXPECT_EQ(runtime::start_program(dos, module_header(), options), 0);
  } catch (const testing::ProcessTerminated&) {
    ADD_FAILURE() << "the run ended the process itself";
  } catch (...) {
    ADD_FAILURE() << "an exception left the run";
  }
}

class SweepDos : public testing::FaultDos {
  struct Around {
    SweepDos& dos;
    testing::DosFunction function;
    Around(SweepDos& d, testing::DosFunction f) : dos(d), function(f) {
      if (dos.around_searches_and_deletes) dos.around_searches_and_deletes(function, false);
    }
    ~Around() {
      if (dos.around_searches_and_deletes) dos.around_searches_and_deletes(function, true);
    }
    Around(const Around&) = delete;
    Around& operator=(const Around&) = delete;
  };

 public:
  using FaultDos::FaultDos;

  platform::DosStatus delete_file(const std::string& name) override {
    Around around(*this, testing::DosFunction::DeleteFile);
    platform::DosStatus result = FaultDos::delete_file(name);
    if (result.ok()) deleted.push_back(name);
    return result;
  }
  platform::DosStatus find_first(const std::string& name, uint8_t mask, platform::SearchArea& area) override {
    Around around(*this, testing::DosFunction::FindFirst);
    return FaultDos::find_first(name, mask, area);
  }
  platform::DosStatus find_next(platform::SearchArea& area) override {
    Around around(*this, testing::DosFunction::FindNext);
    return FaultDos::find_next(area);
  }
  platform::DosResult<uint16_t> write(platform::Handle handle, const uint8_t* buffer, uint16_t count) override {
    int before = fired();
    // A critical error leaves this call by an exception: note it on the way out.
    struct Note {
      SweepDos& dos;
      int before;
      ~Note() {
        if (dos.fired() > before) dos.write_failed = true;
      }
    } note{*this, before};
    auto result = FaultDos::write(handle, buffer, count);
    if (!result.ok()) write_failed = true;
    if (result.ok() && result.value < count) write_failed = true;
    return result;
  }
  // A host close releases the descriptor even when it fails: so does this
  // one, or the double itself would leak what the program tried to close.
  platform::DosStatus close(platform::Handle handle) override {
    struct Release {
      SweepDos& dos;
      platform::Handle handle;
      int before;
      ~Release() {
        if (dos.fired() > before) dos.target().close(handle);
      }
    } release{*this, handle, fired()};
    return FaultDos::close(handle);
  }
  // The write-protect road resets the disks (syncfs on the host): counted,
  // not done, so that thousands of runs stay quick.
  void disk_reset() override { ++disk_resets; }
  void direct_console_output(uint8_t byte) override {
    if (!first_output_call) first_output_call = total_calls() + 1;
    FaultDos::direct_console_output(byte);
  }

  // The rules a sweep installed; how many calls they failed so far.
  int fired() const {
    int n = 0;
    for (const testing::FaultRule* r : rules) n += r->fired;
    return n;
  }
  // Whether a rule failed a call of the function. A rule for any function
  // counts by the call it first failed.
  bool failed(testing::DosFunction function) const {
    for (const testing::FaultRule* r : rules) {
      if (r->fired == 0) continue;
      if (r->function == function) return true;
      if (!r->function && r->count == testing::Count::AllCalls && r->nth >= 1 &&
          r->nth <= static_cast<int>(call_log().size()) && call_log()[r->nth - 1] == function) {
        return true;
      }
    }
    return false;
  }

  // Runs, when set, as each find first, find next and delete starts
  // (done false) and as it ends (done true), also by a critical error.
  std::function<void(testing::DosFunction, bool done)> around_searches_and_deletes;

  std::vector<const testing::FaultRule*> rules;
  std::vector<std::string> deleted;
  bool write_failed = false;
  int disk_resets = 0;
  std::optional<int> first_output_call;
};

}  // namespace kormix::app::sweep
