// The run-time support's tests: a DOS without disks, under the fault double.
//
// Support needs no files, so its unit tests stand the fault double on this
// small layer: every file function finds nothing, handles 0 and 1 are the
// console, and a disk reset can be made to meet a critical error of its own.
#pragma once

#include <functional>
#include <vector>

#include "platform/dos_services.h"
#include "support/null_dos.h"

namespace kormix::testing {

class BareDos : public NullDos {
 public:
  BareDos() : NullDos(platform::dos_error::kFileNotFound) {}

  Result<uint16_t> device_information(Handle handle) override {
    information_asked.push_back(handle);
    if (handle <= platform::kStandardOutput) return Result<uint16_t>::success(0x80D3);
    return NullDos::device_information(handle);
  }
  void disk_reset() override {
    if (on_disk_reset) on_disk_reset();
  }

  // The handles 4400h was asked about, in order.
  std::vector<Handle> information_asked;
  // What runs inside 0Dh (a test can raise a critical error there).
  std::function<void()> on_disk_reset;
};

}  // namespace kormix::testing
