/*
 * Closes a held descriptor out of line for reset().
 */
#include "platform/unique_fd.h"

namespace kormix::platform {

// Leaves fd_ set; reset() clears it afterwards.
void UniqueFd::close_held() {
  if (calls_ != nullptr) calls_->close(fd_);
}

}  // namespace kormix::platform
