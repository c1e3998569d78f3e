// An owned host file descriptor, closed through the host calls that opened
// it when it goes out of scope.
#pragma once

#include <utility>

#include "platform/host_calls.h"

namespace kormix::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(int fd, HostCalls& calls) : fd_(fd), calls_(&calls) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()), calls_(other.calls_) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      calls_ = other.calls_;
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (a failure of close cannot be acted on here).
  // Inline: most records that end hold nothing (their descriptor was
  // released or moved on).
  void reset() {
    if (fd_ >= 0) close_held();
    fd_ = -1;
  }

 private:
  void close_held();

  int fd_ = -1;
  HostCalls* calls_ = nullptr;
};

}  // namespace kormix::platform
