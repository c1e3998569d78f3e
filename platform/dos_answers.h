// How the services answer a failure: the DOS code returned, the extended
// error that 59h reports afterwards, and the critical error handler that a
// failing device is reported to (interrupt 24h) before the call answers.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/dos_services.h"
#include "platform/handle_io.h"
#include "platform/host_errors.h"

namespace kormix::platform {

class DosAnswers {
 public:
  explicit DosAnswers(std::function<void(const Problem&)> problem_observer)
      : problem_observer_(std::move(problem_observer)) {}

  // The failure code, recorded with its extended error (the code itself
  // when none is given).
  template <class T>
  DosResult<T> fail(uint16_t code, uint16_t extended = 0) {
    return DosResult<T>::failure(record(code, extended));
  }
  // Turns a problem into the call's answer; a critical error goes to the
  // handler first, which normally does not return.
  template <class T>
  DosResult<T> fail(const Problem& problem, HostOperation operation, DeviceClass cls = DeviceClass::Disk) {
    return DosResult<T>::failure(answer(problem, operation, cls));
  }
  template <class T>
  DosResult<T> critical(const CriticalError& error) {
    return DosResult<T>::failure(raise(error));
  }
  // The reserved devices without a host behind them answer every transfer
  // as a character device that is not ready.
  template <class T>
  DosResult<T> device_not_ready() {
    return DosResult<T>::failure(raise(not_ready_device()));
  }
  // Turns the answer of a transfer or seek into the call's answer.
  template <class T>
  DosResult<T> io_answer(const IoAnswer& io, HostOperation operation) {
    if (io.not_ready) return device_not_ready<T>();
    if (io.host_errno != 0) return fail<T>(Problem::host(io.host_errno), operation, io.device_class);
    return DosResult<T>::success(static_cast<T>(io.value));
  }

  uint16_t extended_error() const { return extended_; }
  CriticalErrorHandler handler() const { return handler_; }
  void set_handler(CriticalErrorHandler handler) { handler_ = handler; }

 private:
  uint16_t record(uint16_t code, uint16_t extended) {
    extended_ = extended ? extended : code;
    return code;
  }
  // The code a problem answers with, after the handler for a critical error.
  uint16_t answer(const Problem& problem, HostOperation operation, DeviceClass cls);
  // Reports a critical error to the handler; when it returns, the call
  // fails with a general failure.
  uint16_t raise(const CriticalError& error);
  static CriticalError not_ready_device();

  uint16_t extended_ = 0;
  CriticalErrorHandler handler_ = nullptr;
  std::function<void(const Problem&)> problem_observer_;
};

}  // namespace kormix::platform
