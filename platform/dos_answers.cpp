/*
 * Turns a problem into the DOS code a call returns and leaves the extended error in extended_;
 * critical failures go through raise and its handler first.
 */
#include "platform/dos_answers.h"

namespace kormix::platform {

uint16_t DosAnswers::answer(const Problem& problem, HostOperation operation, DeviceClass cls) {
  if (problem_observer_) problem_observer_(problem);
  if (problem.host_errno == 0) return record(problem.code, problem.extended);
  const HostFailure failure = map_host_error(problem.answered_errno(), operation, cls);
  if (failure.critical) return raise(*failure.critical);
  return record(failure.failure.code, failure.failure.extended);
}

uint16_t DosAnswers::raise(const CriticalError& error) {
  // Set before the handler runs, since it may not come back; if it does, record overwrites this
  // with the general failure code.
  extended_ = extended_error_of_critical(error.code);
  if (handler_ != nullptr) handler_(error);
  return record(dos_error::kGeneralFailure, 0);
}

CriticalError DosAnswers::not_ready_device() {
  CriticalError error;
  error.not_disk_transfer = true;
  error.device_attribute = 0x8000;
  error.code = critical_code::kNotReady;
  return error;
}

}  // namespace kormix::platform
