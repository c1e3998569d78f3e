#include "runtime/files/delete_matching.h"

#include "runtime/support/run_errors.h"

namespace kormix::runtime {

void delete_matching(StringDescriptor&, CallSite site) {
  ServiceEntry entry(site);
  raise_error(error::kFileNotFound);
}

}  // namespace kormix::runtime
