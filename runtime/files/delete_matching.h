// Deleting files by name or wildcard pattern.
#pragma once

#include "runtime/support/strings.h"

namespace kormix::runtime {

// Deletes every ordinary file the name or pattern matches, in the order the
// search reports them. Raises 53, 55, 64, 68 or 75.
void delete_matching(StringDescriptor& name, CallSite site = CallSite::current());

}  // namespace kormix::runtime
