#include "platform/posix_dos.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/closed_file.h"
#include "platform/dos_devices.h"
#include "platform/dos_names.h"
#include "platform/dos_search.h"
#include "platform/drive_table.h"
#include "platform/empty_file_shortcut.h"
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
#include "platform/run_settings.h"

extern char** environ;

namespace kormix::platform {

namespace {

class PosixDos final : public DosServices {
 public:
  PosixDos(const PosixDosConfig& config, Host host, DriveTable drives, DosVersion version, bool confined_links)
      : host_(host),
        sharing_(host_),
        console_(config.input_fd, config.output_fd),
        drives_(std::move(drives)),
        names_(host_, drives_, confined_links),
        shortcut_(host_),
        searches_(host_, names_, drives_, shortcut_),
        version_(version),
        arguments_(config.arguments),
        environment_(config.environment),
        io_(host_, config.input_fd, config.output_fd),
        handles_(standard_handles(io_, config.input_fd, config.output_fd, drives_.current_letter())),
        last_closed_(host_, names_),
        opener_(host_, names_, sharing_, io_, handles_),
        remover_(host_, names_, sharing_, shortcut_, last_closed_) {}

  DosResult<Handle> open(const std::string& name, uint8_t access) override;
  DosResult<Handle> create(const std::string& name, uint8_t attribute) override;
  DosStatus close(Handle handle) override;
  DosResult<uint16_t> read(Handle handle, uint8_t* buffer, uint16_t count) override;
  DosResult<uint16_t> write(Handle handle, const uint8_t* buffer, uint16_t count) override;
  DosResult<uint32_t> seek(Handle handle, int32_t offset, SeekMethod method) override;
  DosResult<uint16_t> device_information(Handle handle) override;
  DosStatus set_device_information(Handle handle, uint16_t info) override;
  DosStatus delete_file(const std::string& name) override;
  DosStatus find_first(const std::string& name, uint8_t attribute_mask, SearchArea& area) override;
  DosStatus find_next(SearchArea& area) override;
  DosResult<FileIdentity> file_identity(const std::string& name) override;
  DosResult<FileIdentity> handle_identity(Handle handle) override;
  uint8_t current_drive() override {
    shortcut_.enter(Service::CurrentDrive);
    return static_cast<uint8_t>(drives_.current_letter() - 'A');
  }
  DosResult<std::string> current_directory(uint8_t drive) override;
  uint16_t extended_error() override {
    shortcut_.enter(Service::ExtendedError);
    return extended_;
  }
  DosVersion version() override {
    shortcut_.enter(Service::Version);
    return version_;
  }
  void direct_console_output(uint8_t byte) override {
    shortcut_.enter(Service::DirectConsoleOutput);
    console_.write_byte(byte);
  }
  uint8_t flush_and_read_key() override {
    shortcut_.enter(Service::FlushAndReadKey);
    return console_.flush_and_read_key();
  }
  bool break_checking() override {
    shortcut_.enter(Service::BreakChecking);
    return console_.break_checking();
  }
  void set_break_checking(bool on) override {
    shortcut_.enter(Service::SetBreakChecking);
    console_.set_break_checking(on);
  }
  void disk_reset() override;
  CriticalErrorHandler critical_error_handler() override {
    shortcut_.enter(Service::CriticalErrorHandler);
    return handler_;
  }
  void set_critical_error_handler(CriticalErrorHandler handler) override {
    shortcut_.enter(Service::SetCriticalErrorHandler);
    handler_ = handler;
  }
  std::array<uint8_t, 127> command_tail() override;
  std::vector<std::string> environment() override {
    shortcut_.enter(Service::Environment);
    return environment_;
  }
  int pending_termination() override {
    shortcut_.enter(Service::PendingTermination);
    return console_.pending_termination();
  }
  [[noreturn]] void terminate_process(uint8_t exit_code) override {
    shortcut_.enter(Service::TerminateProcess);
    console_.terminate(exit_code);
  }

 private:
  template <class T>
  DosResult<T> fail(uint16_t code, uint16_t extended = 0) {
    extended_ = extended ? extended : code;
    return DosResult<T>::failure(code);
  }
  // Turns a problem into the call's answer; a critical error goes to the
  // handler first, which normally does not return.
  template <class T>
  DosResult<T> fail(const Problem& problem, HostOperation operation, DeviceClass cls = DeviceClass::Disk) {
    if (problem.host_errno == 0) return fail<T>(problem.code, problem.extended);
    HostFailure failure = map_host_error(problem.host_errno, operation, cls);
    if (failure.critical) return critical<T>(*failure.critical);
    return fail<T>(failure.failure.code, failure.failure.extended);
  }
  template <class T>
  DosResult<T> fail_errno(HostOperation operation, DeviceClass cls = DeviceClass::Disk) {
    return fail<T>(Problem::host(errno), operation, cls);
  }
  template <class T>
  DosResult<T> critical(const CriticalError& error) {
    extended_ = extended_error_of_critical(error.code);
    if (handler_ != nullptr) handler_(error);
    return fail<T>(dos_error::kGeneralFailure);
  }
  // The reserved devices without a host behind them answer every transfer
  // as a character device that is not ready.
  template <class T>
  DosResult<T> device_not_ready() {
    CriticalError error;
    error.not_disk_transfer = true;
    error.device_attribute = 0x8000;
    error.code = critical_code::kNotReady;
    return critical<T>(error);
  }

  static HandleTable standard_handles(HandleIo& io, int input_fd, int output_fd, char current_letter) {
    OpenHandle input = io.stream_handle(input_fd, current_letter);
    OpenHandle output = io.stream_handle(output_fd, current_letter);
    return HandleTable(std::move(input), std::move(output));
  }
  // Turns the answer of a transfer or seek into the call's answer.
  template <class T>
  DosResult<T> io_answer(const IoAnswer& answer, HostOperation operation) {
    if (answer.not_ready) return device_not_ready<T>();
    if (answer.host_errno != 0) return fail<T>(Problem::host(answer.host_errno), operation, answer.device_class);
    return DosResult<T>::success(static_cast<T>(answer.value));
  }
  // out is the located answer, kept until the next locate.
  Problem locate_existing(const std::string& name, const Location*& out);
  // The identity of a file st describes; a directory or a system entry is refused.
  DosResult<FileIdentity> identity_answer(const struct stat& st) {
    if (S_ISDIR(st.st_mode) || is_system_entry(st)) return fail<FileIdentity>(dos_error::kAccessDenied);
    return DosResult<FileIdentity>::success(identity_of(st));
  }
  DosResult<Handle> open_entry(Drive& drive, const DirectoryRef& dir, HostEntry& entry, uint8_t access,
                               const std::string& dos_name);
  DosResult<Handle> add_handle(OpenHandle&& handle) {
    if (auto number = handles_.add(std::move(handle))) return DosResult<Handle>::success(*number);
    return fail<Handle>(dos_error::kTooManyOpenFiles);
  }
  DosResult<Handle> open_device(DosDevice device) { return add_handle(HandleIo::device_handle(device)); }
  // The answer of a find: a problem, or no match, or the match reported.
  DosStatus search_answer(const Problem& problem, bool found);

  Host host_;
  FileSharing sharing_;
  HostConsole console_;
  DriveTable drives_;
  HostNames names_;
  EmptyFileShortcut shortcut_;
  DosSearch searches_;
  DosVersion version_;
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  HandleIo io_;
  HandleTable handles_;
  LastClosedFile last_closed_;
  FileOpener opener_;
  FileRemover remover_;
  uint16_t extended_ = 0;
  CriticalErrorHandler handler_ = nullptr;
};

// Locates a name that must exist: a device, or a DOS name in its directory.
Problem PosixDos::locate_existing(const std::string& name, const Location*& out) {
  Problem problem = names_.locate(name, out);
  if (out->device || !problem.ok()) return problem;
  if (!out->name) return Problem::dos(dos_error::kFileNotFound);
  return Problem{};
}

DosResult<Handle> PosixDos::open_entry(Drive& drive, const DirectoryRef& dir, HostEntry& entry, uint8_t access,
                                       const std::string& dos_name) {
  Handle number = 0;
  const Problem problem = opener_.open_existing(drive, dir, entry, access, dos_name, number);
  if (!problem.ok()) return fail<Handle>(problem, access != 0 ? HostOperation::OpenForWrite : HostOperation::Open);
  return DosResult<Handle>::success(number);
}

DosResult<Handle> PosixDos::open(const std::string& name, uint8_t access) {
  shortcut_.enter(Service::Open);
  access &= 0x07;
  if (access > 2) return fail<Handle>(dos_error::kInvalidAccess);
  const HostOperation operation = access ? HostOperation::OpenForWrite : HostOperation::Open;
  const Location* where = nullptr;
  Problem problem = locate_existing(name, where);
  if (!problem.ok()) return fail<Handle>(problem, operation);
  if (where->device) return open_device(*where->device);
  // The shortcut holds nothing during an open (it lets go on entry): the
  // name is looked up.
  HostEntry entry;
  problem = names_.find_existing(*where->drive, *where->dir, *where->name, where->name_text, entry, false);
  if (!problem.ok()) return fail<Handle>(problem, operation);
  return open_entry(*where->drive, where->dir, entry, access, where->name_text);
}

DosResult<Handle> PosixDos::create(const std::string& name, uint8_t attribute) {
  shortcut_.enter(Service::Create);
  if (attribute & (attribute::kVolume | attribute::kDirectory)) return fail<Handle>(dos_error::kAccessDenied);
  const Location* located = nullptr;
  Problem problem = names_.locate(name, located);
  const Location& where = *located;
  if (where.device) return open_device(*where.device);
  if (!problem.ok()) return fail<Handle>(problem, HostOperation::Create);
  if (!where.name) return fail<Handle>(dos_error::kFileNotFound);
  Drive* drive = where.drive;
  const DirectoryRef& dir = where.dir;
  const DosTemplate* t = &*where.name;
  // An existing file is opened as it is, never truncated: the run-time layer
  // creates only what open has just reported missing, and a file that has
  // appeared since then belongs to someone else.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HostEntry entry;
    int err = 0;
    switch (names_.lookup(*drive, *dir, *t, where.name_text, entry, err)) {
      case Lookup::Found:
        return open_entry(*drive, dir, entry, 2, where.name_text);
      case Lookup::Ambiguous:
        return fail<Handle>(dos_error::kAccessDenied);
      case Lookup::HostError:
        return fail<Handle>(Problem::host(err), HostOperation::Create);
      case Lookup::Missing:
        break;
    }
    Handle number = 0;
    bool appeared = false;
    problem = opener_.create_new(*drive, dir, *t, attribute, appeared, number);
    if (appeared) continue;  // it appeared meanwhile: open it once more
    if (!problem.ok()) return fail<Handle>(problem, HostOperation::Create);
    return DosResult<Handle>::success(number);
  }
  return fail<Handle>(dos_error::kAccessDenied);
}

DosStatus PosixDos::close(Handle handle) {
  shortcut_.enter(Service::Close);
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<Nothing>(dos_error::kInvalidHandle);
  // The record is read where it is and its number freed before the host
  // close, whose critical error may close handles again.
  OpenHandle& closing = *h;
  FileHandle* file = closing.file();
  if (file == nullptr) {
    handles_.remove(handle);
    return DosStatus::success({});
  }
  last_closed_.remember(closing, *file, io_.write_generation());
  int fd = file->fd.release();
  bool last = false;
  bool fd_locked = false;
  const bool released = sharing_.release(closing.id, fd, closing.writable, &last, &fd_locked);
  const bool kept = released && last && shortcut_.keep_closed(closing, *file, fd, fd_locked, io_.write_generation());
  handles_.remove(handle);
  if (!released || kept) return DosStatus::success({});
  // close is not retried: after EINTR the descriptor is gone all the same.
  if (host_.close(fd) != 0 && errno != EINTR) return fail_errno<Nothing>(HostOperation::Other);
  return DosStatus::success({});
}

DosResult<uint16_t> PosixDos::read(Handle handle, uint8_t* buffer, uint16_t count) {
  shortcut_.enter(Service::Read);
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<uint16_t>(dos_error::kInvalidHandle);
  if (!h->readable) return fail<uint16_t>(dos_error::kAccessDenied);
  if (count == 0) return DosResult<uint16_t>::success(0);
  return io_answer<uint16_t>(io_.read(*h, buffer, count), HostOperation::Read);
}

DosResult<uint16_t> PosixDos::write(Handle handle, const uint8_t* buffer, uint16_t count) {
  shortcut_.enter(Service::Write);
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<uint16_t>(dos_error::kInvalidHandle);
  if (!h->writable) return fail<uint16_t>(dos_error::kAccessDenied);
  return io_answer<uint16_t>(io_.write(*h, buffer, count), HostOperation::Write);
}

DosResult<uint32_t> PosixDos::seek(Handle handle, int32_t offset, SeekMethod method) {
  shortcut_.enter(Service::Seek);
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<uint32_t>(dos_error::kInvalidHandle);
  if (static_cast<uint8_t>(method) > 2) return fail<uint32_t>(dos_error::kInvalidFunction);
  return io_answer<uint32_t>(io_.seek(*h, offset, method), HostOperation::Other);
}

DosResult<uint16_t> PosixDos::device_information(Handle handle) {
  shortcut_.enter(Service::DeviceInformation);
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<uint16_t>(dos_error::kInvalidHandle);
  return DosResult<uint16_t>::success(h->info);
}

DosStatus PosixDos::set_device_information(Handle handle, uint16_t info) {
  shortcut_.enter(Service::SetDeviceInformation);
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<Nothing>(dos_error::kInvalidHandle);
  if ((info >> 8) != 0 || (h->info & device_info::kCharDevice) == 0) return fail<Nothing>(dos_error::kInvalidFunction);
  // Raw mode changes nothing here: the host terminal is left as the user set it.
  return DosStatus::success({});
}

DosStatus PosixDos::delete_file(const std::string& name) {
  shortcut_.enter(Service::DeleteFile);
  const Location* located = nullptr;
  Problem problem = names_.locate(name, located);
  const Location& where = *located;
  if (where.device) return fail<Nothing>(dos_error::kAccessDenied);
  if (!problem.ok()) return fail<Nothing>(problem, HostOperation::Delete);
  if (where.wildcard) return fail<Nothing>(dos_error::kFileNotFound);
  if (!where.name) return fail<Nothing>(dos_error::kPathNotFound);
  problem = remover_.remove(where);
  if (!problem.ok()) return fail<Nothing>(problem, HostOperation::Delete);
  return DosStatus::success({});
}

DosStatus PosixDos::search_answer(const Problem& problem, bool found) {
  if (!problem.ok()) return fail<Nothing>(problem, HostOperation::Open);
  if (!found) return fail<Nothing>(dos_error::kNoMoreFiles);
  return DosStatus::success({});
}

DosStatus PosixDos::find_first(const std::string& name, uint8_t mask, SearchArea& area) {
  shortcut_.enter(Service::FindFirst);
  const Location* located = nullptr;
  Problem problem = names_.locate(name, located);
  const Location& where = *located;
  if (where.device) {
    searches_.report_one(area, std::string(device_name(*where.device)), 0, nullptr);
    return DosStatus::success({});
  }
  // A host failure on the walk to the directory is a failure of the search,
  // as inside it: never the "not found" of a missing directory.
  if (!problem.ok()) return search_answer(problem.host_errno ? Problem::search(problem.host_errno) : problem, false);
  bool found = false;
  problem = searches_.find_first(where, mask, area, found);
  return search_answer(problem, found);
}

DosStatus PosixDos::find_next(SearchArea& area) {
  shortcut_.enter(Service::FindNext);
  Problem problem;
  bool found = false;
  if (!searches_.next(area, problem, found)) return fail<Nothing>(dos_error::kNoMoreFiles);
  return search_answer(problem, found);
}

DosResult<FileIdentity> PosixDos::file_identity(const std::string& name) {
  shortcut_.enter(Service::FileIdentity);
  const Location* where = nullptr;
  Problem problem = locate_existing(name, where);
  if (!problem.ok()) return fail<FileIdentity>(problem, HostOperation::Open);
  if (where->device) return DosResult<FileIdentity>::success(device_identity(*where->device));
  Directory& dir = *where->dir;
  // What the layer holds or has just seen under this name answers without
  // a look (the delete that follows looks at the name itself).
  if (const Kept* kept = shortcut_.held_for(dir, where->name_text)) return identity_answer(kept->st);
  if (const std::optional<FileIdentity> seen = shortcut_.take_seen(dir, where->name_text)) {
    return DosResult<FileIdentity>::success(*seen);  // a regular file: finds note no other
  }
  HostEntry entry;
  problem = names_.find_existing(*where->drive, dir, *where->name, where->name_text, entry, true);
  if (!problem.ok()) return fail<FileIdentity>(problem, HostOperation::Open);
  if (entry.refused) return fail<FileIdentity>(dos_error::kAccessDenied);
  return identity_answer(entry.st);
}

DosResult<FileIdentity> PosixDos::handle_identity(Handle handle) {
  shortcut_.enter(Service::HandleIdentity);
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<FileIdentity>(dos_error::kInvalidHandle);
  return DosResult<FileIdentity>::success(h->id);
}

DosResult<std::string> PosixDos::current_directory(uint8_t drive) {
  shortcut_.enter(Service::CurrentDirectory);
  char letter = drive == 0 ? drives_.current_letter() : static_cast<char>('A' + drive - 1);
  Drive* d = drive <= 26 ? drives_.drive_of(letter) : nullptr;
  if (d == nullptr) return fail<std::string>(dos_error::kInvalidDrive);
  return DosResult<std::string>::success(d->current);
}

void PosixDos::disk_reset() {
  shortcut_.enter(Service::DiskReset);
  // Nothing is buffered in the layer; the host's buffers are written out.
  for (Drive& d : drives_.drives()) {
    // 0Dh has no answer to give: a drive whose buffers cannot be written
    // out now is written out by the host later.
    if (d.sync_fd) host_.syncfs(d.sync_fd.get());
  }
}

std::array<uint8_t, 127> PosixDos::command_tail() {
  shortcut_.enter(Service::CommandTail);
  return command_tail_of(arguments_);
}

}  // namespace

PosixDosConfig process_config(int argc, char** argv) {
  PosixDosConfig config;
  for (int i = 1; i < argc; ++i) config.arguments.emplace_back(argv[i]);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) config.environment.emplace_back(*e);
  return config;
}

std::unique_ptr<DosServices> make_posix_dos(const PosixDosConfig& config, std::string& error) {
  Host host(config.host_calls != nullptr ? *config.host_calls : posix_host_calls());
  auto drives = DriveTable::open(host, config.start_directory, environment_value(config.environment, "KORMIX_DRIVES"),
                                 error);
  if (!drives) return nullptr;
  DosVersion version;
  if (auto text = environment_value(config.environment, "KORMIX_DOS_VERSION")) {
    if (auto v = parse_version(*text)) version = *v;
  }
  return std::make_unique<PosixDos>(config, host, std::move(*drives), version, config.follow_links);
}

}  // namespace kormix::platform
