#include "runtime/program/run_scope.h"

#include "runtime/files/channel_table.h"

namespace kormix::runtime {

// The channel table outlives a scope: what an earlier run left in it is
// dropped, never closed, on the way in and out.
RunTimeScope::RunTimeScope(platform::DosServices& dos, RunTimeOptions options) : state_(dos, options) {
  reset_file_services();
}

RunTimeScope::~RunTimeScope() { reset_file_services(); }

}  // namespace kormix::runtime
