// The work of each DOS service over POSIX, one member per DosServices call.
// Reached only through the service entry of posix_dos.cpp, which tells the
// kept file of every request first. Its members are defined by job:
// posix_dos_files.cpp (handles and transfers), posix_dos_names.cpp (delete,
// find, identity by name), posix_dos_process.cpp (its making, drives, disk,
// process).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/closed_file.h"
#include "platform/dos_answers.h"
#include "platform/dos_devices.h"
#include "platform/dos_search.h"
#include "platform/dos_services.h"
#include "platform/drive_table.h"
#include "platform/entry_attributes.h"
#include "platform/file_opener.h"
#include "platform/file_removal.h"
#include "platform/file_sharing.h"
#include "platform/handle_io.h"
#include "platform/handle_table.h"
#include "platform/host_calls.h"
#include "platform/host_console.h"
#include "platform/host_errors.h"
#include "platform/host_names.h"
#include "platform/kept_file.h"

namespace kormix::platform {

struct PosixDosConfig;

class PosixDosWork {
 public:
  PosixDosWork(const PosixDosConfig& config, Host host, DriveTable drives, DosVersion version, bool confined_links);

  DosResult<Handle> open(const std::string& name, uint8_t access);
  DosResult<Handle> create(const std::string& name, uint8_t attribute);
  DosStatus close(Handle handle);
  DosResult<uint16_t> read(Handle handle, uint8_t* buffer, uint16_t count);
  DosResult<uint16_t> write(Handle handle, const uint8_t* buffer, uint16_t count);
  DosResult<uint32_t> seek(Handle handle, int32_t offset, SeekMethod method);
  DosResult<uint16_t> device_information(Handle handle);
  DosStatus set_device_information(Handle handle, uint16_t info);
  DosStatus delete_file(const std::string& name);
  DosStatus find_first(const std::string& name, uint8_t attribute_mask, SearchArea& area);
  DosStatus find_next(SearchArea& area);
  DosResult<FileIdentity> file_identity(const std::string& name);
  DosResult<FileIdentity> handle_identity(Handle handle);
  uint8_t current_drive() { return static_cast<uint8_t>(drives_.current_letter() - 'A'); }
  DosResult<std::string> current_directory(uint8_t drive);
  uint16_t extended_error() { return answers_.extended_error(); }
  DosVersion version() { return version_; }
  void direct_console_output(uint8_t byte) { console_.write_byte(byte); }
  uint8_t flush_and_read_key() { return console_.flush_and_read_key(); }
  bool break_checking() { return console_.break_checking(); }
  void set_break_checking(bool on) { console_.set_break_checking(on); }
  void disk_reset();
  CriticalErrorHandler critical_error_handler() { return answers_.handler(); }
  void set_critical_error_handler(CriticalErrorHandler handler) { answers_.set_handler(handler); }
  std::array<uint8_t, 127> command_tail();
  std::vector<std::string> environment() { return environment_; }
  int pending_termination() { return console_.pending_termination(); }
  [[noreturn]] void terminate_process(uint8_t exit_code) { console_.terminate(exit_code); }

  KeptFile& kept_file() { return kept_file_; }

 private:
  static HandleTable standard_handles(HandleIo& io, int input_fd, int output_fd, char current_letter) {
    OpenHandle input = io.stream_handle(input_fd, current_letter);
    OpenHandle output = io.stream_handle(output_fd, current_letter);
    return HandleTable(std::move(input), std::move(output));
  }
  // out is the located answer, kept until the next locate.
  Problem locate_existing(const std::string& name, const Location*& out);
  // The identity of a file st describes; a directory or a system entry is refused.
  DosResult<FileIdentity> identity_answer(const struct stat& st) {
    if (S_ISDIR(st.st_mode) || is_system_entry(st)) return answers_.fail<FileIdentity>(dos_error::kAccessDenied);
    return DosResult<FileIdentity>::success(identity_of(st));
  }
  DosResult<Handle> open_entry(Drive& drive, const DirectoryRef& dir, HostEntry& entry, uint8_t access,
                               const std::string& dos_name);
  DosResult<Handle> add_handle(OpenHandle&& handle) {
    if (auto number = handles_.add(std::move(handle))) return DosResult<Handle>::success(*number);
    return answers_.fail<Handle>(dos_error::kTooManyOpenFiles);
  }
  DosResult<Handle> open_device(DosDevice device) { return add_handle(HandleIo::device_handle(device)); }
  // The answer of a find: a problem, or no match, or the match reported.
  DosStatus search_answer(const Problem& problem, bool found);

  Host host_;
  FileSharing sharing_;
  HostConsole console_;
  DriveTable drives_;
  HostNames names_;
  KeptFile kept_file_;
  DosSearch searches_;
  DosVersion version_;
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  HandleIo io_;
  HandleTable handles_;
  LastClosedFile last_closed_;
  FileOpener opener_;
  FileRemover remover_;
  DosAnswers answers_;
};

}  // namespace kormix::platform
