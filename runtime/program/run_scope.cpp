#include "runtime/program/run_scope.h"

#include "runtime/devices/built_in_devices.h"
#include "runtime/files/channel_table.h"
#include "runtime/files/device_dispatch.h"

namespace kormix::runtime {

// The channel and device tables outlive a scope: what an earlier run left in
// them is dropped, never closed, on the way in and out.
RunTimeScope::RunTimeScope(platform::DosServices& dos, RunTimeOptions options) : state_(dos, options) {
  reset_file_services();
  forget_devices();
  register_built_in_devices();
}

RunTimeScope::~RunTimeScope() {
  reset_file_services();
  forget_devices();
}

}  // namespace kormix::runtime
