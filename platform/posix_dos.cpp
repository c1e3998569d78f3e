#include "platform/posix_dos.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/closed_file.h"
#include "platform/dos_devices.h"
#include "platform/dos_names.h"
#include "platform/dos_search.h"
#include "platform/drive_table.h"
#include "platform/kept_file.h"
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

// The work of each DOS service. Reached only through ServiceEntry, which
// tells the kept file of every request first.
class PosixDosWork {
 public:
  PosixDosWork(const PosixDosConfig& config, Host host, DriveTable drives, DosVersion version, bool confined_links)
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
        problem_observer_(config.problem_observer) {}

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
  uint16_t extended_error() { return extended_; }
  DosVersion version() { return version_; }
  void direct_console_output(uint8_t byte) { console_.write_byte(byte); }
  uint8_t flush_and_read_key() { return console_.flush_and_read_key(); }
  bool break_checking() { return console_.break_checking(); }
  void set_break_checking(bool on) { console_.set_break_checking(on); }
  void disk_reset();
  CriticalErrorHandler critical_error_handler() { return handler_; }
  void set_critical_error_handler(CriticalErrorHandler handler) { handler_ = handler; }
  std::array<uint8_t, 127> command_tail();
  std::vector<std::string> environment() { return environment_; }
  int pending_termination() { return console_.pending_termination(); }
  [[noreturn]] void terminate_process(uint8_t exit_code) { console_.terminate(exit_code); }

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
    if (problem_observer_) problem_observer_(problem);
    if (problem.host_errno == 0) return fail<T>(problem.code, problem.extended);
    HostFailure failure = map_host_error(problem.answered_errno(), operation, cls);
    if (failure.critical) return critical<T>(*failure.critical);
    return fail<T>(failure.failure.code, failure.failure.extended);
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
  uint16_t extended_ = 0;
  CriticalErrorHandler handler_ = nullptr;
  std::function<void(const Problem&)> problem_observer_;

 public:
  KeptFile& kept_file() { return kept_file_; }
};

// The one way in to the services' work: the kept file hears of every request
// before its work starts (and lets its descriptor go unless the request may
// use it), so that no service can pass it by.
class ServiceEntry {
 public:
  template <class... Args>
  explicit ServiceEntry(Args&&... args) : work_(std::forward<Args>(args)...) {}

  template <Service kService, auto kWork, class... Args>
  decltype(auto) serve(Args&&... args) {
    work_.kept_file().enter(kService);
    return (work_.*kWork)(std::forward<Args>(args)...);
  }

 private:
  PosixDosWork work_;
};

// Every DosServices call, each through the entry under its own Service.
class PosixDos final : public DosServices {
 public:
  template <class... Args>
  explicit PosixDos(Args&&... args) : entry_(std::forward<Args>(args)...) {}

  DosResult<Handle> open(const std::string& name, uint8_t access) override {
    return entry_.serve<Service::Open, &PosixDosWork::open>(name, access);
  }
  DosResult<Handle> create(const std::string& name, uint8_t attribute) override {
    return entry_.serve<Service::Create, &PosixDosWork::create>(name, attribute);
  }
  DosStatus close(Handle handle) override { return entry_.serve<Service::Close, &PosixDosWork::close>(handle); }
  DosResult<uint16_t> read(Handle handle, uint8_t* buffer, uint16_t count) override {
    return entry_.serve<Service::Read, &PosixDosWork::read>(handle, buffer, count);
  }
  DosResult<uint16_t> write(Handle handle, const uint8_t* buffer, uint16_t count) override {
    return entry_.serve<Service::Write, &PosixDosWork::write>(handle, buffer, count);
  }
  DosResult<uint32_t> seek(Handle handle, int32_t offset, SeekMethod method) override {
    return entry_.serve<Service::Seek, &PosixDosWork::seek>(handle, offset, method);
  }
  DosResult<uint16_t> device_information(Handle handle) override {
    return entry_.serve<Service::DeviceInformation, &PosixDosWork::device_information>(handle);
  }
  DosStatus set_device_information(Handle handle, uint16_t info) override {
    return entry_.serve<Service::SetDeviceInformation, &PosixDosWork::set_device_information>(handle, info);
  }
  DosStatus delete_file(const std::string& name) override {
    return entry_.serve<Service::DeleteFile, &PosixDosWork::delete_file>(name);
  }
  DosStatus find_first(const std::string& name, uint8_t mask, SearchArea& area) override {
    return entry_.serve<Service::FindFirst, &PosixDosWork::find_first>(name, mask, area);
  }
  DosStatus find_next(SearchArea& area) override {
    return entry_.serve<Service::FindNext, &PosixDosWork::find_next>(area);
  }
  DosResult<FileIdentity> file_identity(const std::string& name) override {
    return entry_.serve<Service::FileIdentity, &PosixDosWork::file_identity>(name);
  }
  DosResult<FileIdentity> handle_identity(Handle handle) override {
    return entry_.serve<Service::HandleIdentity, &PosixDosWork::handle_identity>(handle);
  }
  uint8_t current_drive() override { return entry_.serve<Service::CurrentDrive, &PosixDosWork::current_drive>(); }
  DosResult<std::string> current_directory(uint8_t drive) override {
    return entry_.serve<Service::CurrentDirectory, &PosixDosWork::current_directory>(drive);
  }
  uint16_t extended_error() override { return entry_.serve<Service::ExtendedError, &PosixDosWork::extended_error>(); }
  DosVersion version() override { return entry_.serve<Service::Version, &PosixDosWork::version>(); }
  void direct_console_output(uint8_t byte) override {
    entry_.serve<Service::DirectConsoleOutput, &PosixDosWork::direct_console_output>(byte);
  }
  uint8_t flush_and_read_key() override {
    return entry_.serve<Service::FlushAndReadKey, &PosixDosWork::flush_and_read_key>();
  }
  bool break_checking() override { return entry_.serve<Service::BreakChecking, &PosixDosWork::break_checking>(); }
  void set_break_checking(bool on) override {
    entry_.serve<Service::SetBreakChecking, &PosixDosWork::set_break_checking>(on);
  }
  void disk_reset() override { entry_.serve<Service::DiskReset, &PosixDosWork::disk_reset>(); }
  CriticalErrorHandler critical_error_handler() override {
    return entry_.serve<Service::CriticalErrorHandler, &PosixDosWork::critical_error_handler>();
  }
  void set_critical_error_handler(CriticalErrorHandler handler) override {
    entry_.serve<Service::SetCriticalErrorHandler, &PosixDosWork::set_critical_error_handler>(handler);
  }
  std::array<uint8_t, 127> command_tail() override {
    return entry_.serve<Service::CommandTail, &PosixDosWork::command_tail>();
  }
  std::vector<std::string> environment() override {
    return entry_.serve<Service::Environment, &PosixDosWork::environment>();
  }
  int pending_termination() override {
    return entry_.serve<Service::PendingTermination, &PosixDosWork::pending_termination>();
  }
  [[noreturn]] void terminate_process(uint8_t exit_code) override {
    entry_.serve<Service::TerminateProcess, &PosixDosWork::terminate_process>(exit_code);
    // [[noreturn]] does not travel through a pointer to a member.
    std::abort();
  }

 private:
  ServiceEntry entry_;
};

// Locates a name that must exist: a device, or a DOS name in its directory.
Problem PosixDosWork::locate_existing(const std::string& name, const Location*& out) {
  Problem problem = names_.locate(name, out);
  if (out->device || !problem.ok()) return problem;
  if (!out->name) return Problem::dos(dos_error::kFileNotFound);
  return Problem{};
}

DosResult<Handle> PosixDosWork::open_entry(Drive& drive, const DirectoryRef& dir, HostEntry& entry, uint8_t access,
                                       const std::string& dos_name) {
  Handle number = 0;
  const Problem problem = opener_.open_existing(drive, dir, entry, access, dos_name, number);
  if (!problem.ok()) {
    return fail<Handle>(problem.about(dos_name), access != 0 ? HostOperation::OpenForWrite : HostOperation::Open);
  }
  return DosResult<Handle>::success(number);
}

DosResult<Handle> PosixDosWork::open(const std::string& name, uint8_t access) {
  access &= 0x07;
  if (access > 2) return fail<Handle>(dos_error::kInvalidAccess);
  const HostOperation operation = access ? HostOperation::OpenForWrite : HostOperation::Open;
  const Location* where = nullptr;
  Problem problem = locate_existing(name, where);
  if (!problem.ok()) return fail<Handle>(problem.about(name), operation);
  if (where->device) return open_device(*where->device);
  // The shortcut holds nothing during an open (it lets go on entry): the
  // name is looked up.
  HostEntry entry;
  problem = names_.find_existing(*where->drive, *where->dir, *where->name, where->name_text, entry, false);
  if (!problem.ok()) return fail<Handle>(problem.about(where->name_text), operation);
  return open_entry(*where->drive, where->dir, entry, access, where->name_text);
}

DosResult<Handle> PosixDosWork::create(const std::string& name, uint8_t attribute) {
  if (attribute & (attribute::kVolume | attribute::kDirectory)) return fail<Handle>(dos_error::kAccessDenied);
  const Location* located = nullptr;
  Problem problem = names_.locate(name, located);
  const Location& where = *located;
  if (where.device) return open_device(*where.device);
  if (!problem.ok()) return fail<Handle>(problem.about(name), HostOperation::Create);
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
        return fail<Handle>(Problem::host(err, HostFunction::Unknown, where.name_text), HostOperation::Create);
      case Lookup::Missing:
        break;
    }
    Handle number = 0;
    bool appeared = false;
    problem = opener_.create_new(*drive, dir, *t, attribute, appeared, number);
    if (appeared) continue;  // it appeared meanwhile: open it once more
    if (!problem.ok()) return fail<Handle>(problem.about(where.name_text), HostOperation::Create);
    return DosResult<Handle>::success(number);
  }
  return fail<Handle>(dos_error::kAccessDenied);
}

DosStatus PosixDosWork::close(Handle handle) {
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
  const bool kept = released && last && kept_file_.keep_closed(closing, *file, fd, fd_locked, io_.write_generation());
  handles_.remove(handle);
  if (!released || kept) return DosStatus::success({});
  // close is not retried: after EINTR the descriptor is gone all the same.
  if (host_.close(fd) != 0 && errno != EINTR) {
    return fail<Nothing>(Problem::host(errno, HostFunction::Close), HostOperation::Other);
  }
  return DosStatus::success({});
}

DosResult<uint16_t> PosixDosWork::read(Handle handle, uint8_t* buffer, uint16_t count) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<uint16_t>(dos_error::kInvalidHandle);
  if (!h->readable) return fail<uint16_t>(dos_error::kAccessDenied);
  if (count == 0) return DosResult<uint16_t>::success(0);
  return io_answer<uint16_t>(io_.read(*h, buffer, count), HostOperation::Read);
}

DosResult<uint16_t> PosixDosWork::write(Handle handle, const uint8_t* buffer, uint16_t count) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<uint16_t>(dos_error::kInvalidHandle);
  if (!h->writable) return fail<uint16_t>(dos_error::kAccessDenied);
  return io_answer<uint16_t>(io_.write(*h, buffer, count), HostOperation::Write);
}

DosResult<uint32_t> PosixDosWork::seek(Handle handle, int32_t offset, SeekMethod method) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<uint32_t>(dos_error::kInvalidHandle);
  if (static_cast<uint8_t>(method) > 2) return fail<uint32_t>(dos_error::kInvalidFunction);
  return io_answer<uint32_t>(io_.seek(*h, offset, method), HostOperation::Other);
}

DosResult<uint16_t> PosixDosWork::device_information(Handle handle) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<uint16_t>(dos_error::kInvalidHandle);
  return DosResult<uint16_t>::success(h->info);
}

DosStatus PosixDosWork::set_device_information(Handle handle, uint16_t info) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<Nothing>(dos_error::kInvalidHandle);
  if ((info >> 8) != 0 || (h->info & device_info::kCharDevice) == 0) return fail<Nothing>(dos_error::kInvalidFunction);
  // Raw mode changes nothing here: the host terminal is left as the user set it.
  return DosStatus::success({});
}

DosStatus PosixDosWork::delete_file(const std::string& name) {
  const Location* located = nullptr;
  Problem problem = names_.locate(name, located);
  const Location& where = *located;
  if (where.device) return fail<Nothing>(dos_error::kAccessDenied);
  if (!problem.ok()) return fail<Nothing>(problem.about(name), HostOperation::Delete);
  if (where.wildcard) return fail<Nothing>(dos_error::kFileNotFound);
  if (!where.name) return fail<Nothing>(dos_error::kPathNotFound);
  problem = remover_.remove(where);
  if (!problem.ok()) return fail<Nothing>(problem.about(where.name_text), HostOperation::Delete);
  return DosStatus::success({});
}

DosStatus PosixDosWork::search_answer(const Problem& problem, bool found) {
  if (!problem.ok()) return fail<Nothing>(problem, HostOperation::Open);
  if (!found) return fail<Nothing>(dos_error::kNoMoreFiles);
  return DosStatus::success({});
}

// The directory and name a find or identity concerns, for the kept file:
// null when it concerns no DOS name in a directory.
const Directory* named_directory(const Problem& problem, const Location& where) {
  if (!problem.ok() || where.device || where.wildcard || !where.name || !where.dir) return nullptr;
  return where.dir.get();
}

DosStatus PosixDosWork::find_first(const std::string& name, uint8_t mask, SearchArea& area) {
  const Location* located = nullptr;
  Problem problem = names_.locate(name, located);
  const Location& where = *located;
  kept_file_.stay_only_at(named_directory(problem, where), where.name_text);
  if (where.device) {
    searches_.report_one(area, std::string(device_name(*where.device)), 0, nullptr);
    return DosStatus::success({});
  }
  // A host failure on the walk to the directory is a failure of the search,
  // as inside it: never the "not found" of a missing directory.
  if (!problem.ok()) return search_answer(problem.as_search().about(name), false);
  bool found = false;
  problem = searches_.find_first(where, mask, area, found);
  return search_answer(problem.about(where.wildcard ? where.last : where.name_text), found);
}

DosStatus PosixDosWork::find_next(SearchArea& area) {
  Problem problem;
  bool found = false;
  if (!searches_.next(area, problem, found)) return fail<Nothing>(dos_error::kNoMoreFiles);
  return search_answer(problem, found);
}

DosResult<FileIdentity> PosixDosWork::file_identity(const std::string& name) {
  const Location* where = nullptr;
  Problem problem = locate_existing(name, where);
  kept_file_.stay_only_at(named_directory(problem, *where), where->name_text);
  if (!problem.ok()) return fail<FileIdentity>(problem.about(name), HostOperation::Open);
  if (where->device) return DosResult<FileIdentity>::success(device_identity(*where->device));
  Directory& dir = *where->dir;
  // What the layer holds or has just seen under this name answers without
  // a look (the delete that follows looks at the name itself).
  if (const Kept* kept = kept_file_.held_for(dir, where->name_text)) return identity_answer(kept->st);
  if (const std::optional<FileIdentity> seen = kept_file_.take_seen(dir, where->name_text)) {
    return DosResult<FileIdentity>::success(*seen);  // a regular file: finds note no other
  }
  HostEntry entry;
  problem = names_.find_existing(*where->drive, dir, *where->name, where->name_text, entry, true);
  if (!problem.ok()) return fail<FileIdentity>(problem.about(where->name_text), HostOperation::Open);
  if (entry.refused) return fail<FileIdentity>(dos_error::kAccessDenied);
  return identity_answer(entry.st);
}

DosResult<FileIdentity> PosixDosWork::handle_identity(Handle handle) {
  OpenHandle* h = handles_.find(handle);
  if (h == nullptr) return fail<FileIdentity>(dos_error::kInvalidHandle);
  return DosResult<FileIdentity>::success(h->id);
}

DosResult<std::string> PosixDosWork::current_directory(uint8_t drive) {
  char letter = drive == 0 ? drives_.current_letter() : static_cast<char>('A' + drive - 1);
  Drive* d = drive <= 26 ? drives_.drive_of(letter) : nullptr;
  if (d == nullptr) return fail<std::string>(dos_error::kInvalidDrive);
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
