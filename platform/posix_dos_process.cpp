#include <array>
#include <string>
#include <utility>

#include "platform/posix_dos.h"
#include "platform/posix_dos_work.h"
#include "platform/run_settings.h"

namespace kormix::platform {

PosixDosWork::PosixDosWork(const PosixDosConfig& config, Host host, DriveTable drives, DosVersion version,
                           bool confined_links)
    : host_(host),
      sharing_(host_),
      console_(config.input_fd, config.output_fd),
      drives_(std::move(drives)),
      names_(host_, drives_, confined_links),
      kept_file_(host_),
      searches_(host_, names_, drives_, kept_file_),
      version_(version),
      arguments_(config.arguments),
      environment_(config.environment),
      io_(host_, config.input_fd, config.output_fd),
      handles_(standard_handles(io_, config.input_fd, config.output_fd, drives_.current_letter())),
      last_closed_(host_, names_),
      opener_(host_, names_, sharing_, io_, handles_),
      remover_(host_, names_, sharing_, kept_file_, last_closed_),
      answers_(config.problem_observer) {}

DosResult<std::string> PosixDosWork::current_directory(uint8_t drive) {
  char letter = drive == 0 ? drives_.current_letter() : static_cast<char>('A' + drive - 1);
  Drive* d = drive <= 26 ? drives_.drive_of(letter) : nullptr;
  if (d == nullptr) return answers_.fail<std::string>(dos_error::kInvalidDrive);
  return DosResult<std::string>::success(d->current);
}

void PosixDosWork::disk_reset() {
  // Nothing is buffered in the layer; the host's buffers are written out.
  for (Drive& d : drives_.drives()) {
    // 0Dh has no answer to give: a drive whose buffers cannot be written
    // out now is written out by the host later.
    if (d.sync_fd) host_.syncfs(d.sync_fd.get());
  }
}

std::array<uint8_t, 127> PosixDosWork::command_tail() {
  return command_tail_of(arguments_);
}

}  // namespace kormix::platform
