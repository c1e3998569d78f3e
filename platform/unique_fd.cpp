#include "platform/unique_fd.h"

namespace kormix::platform {

void UniqueFd::reset() {
  if (fd_ >= 0 && calls_ != nullptr) calls_->close(fd_);
  fd_ = -1;
}

}  // namespace kormix::platform
