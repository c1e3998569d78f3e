/*
 * Builds the DOS services layer for one run and puts a single gate in front of it. process_config
 * gathers arguments and environment; make_posix_dos turns such a configuration into a drive table
 * and a version, then into a PosixDos. From then on a call passes from PosixDos through
 * ServiceEntry::serve, which announces the service to the kept file, and into the PosixDosWork
 * member that does the job. PosixDos holds no state but the entry, so handles, drives and the kept
 * file last as long as the one PosixDosWork inside it.
 */
#include "platform/posix_dos.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/drive_table.h"
#include "platform/host_calls.h"
#include "platform/posix_dos_work.h"
#include "platform/run_settings.h"

// POSIX leaves the declaration of environ to the program. It has to stand at global scope: inside
// the namespace it would name a different variable and fail to link.
extern char** environ;

namespace kormix::platform {

namespace {

// The one way in to the services' work: the kept file hears of every request
// before its work starts (and lets its descriptor go unless the request may
// use it), so that no service can pass it by.
class ServiceEntry {
 public:
  // The arguments go straight to the PosixDosWork constructor, which builds the work in place
  // inside the entry.
  template <class... Args>
  explicit ServiceEntry(Args&&... args) : work_(std::forward<Args>(args)...) {}

  // kService is what the kept file is told and kWork is the member that runs. Nothing checks that
  // the two belong together, so a new service must pair them correctly by hand. decltype(auto)
  // hands back exactly what the member returns, void included.
  template <Service kService, auto kWork, class... Args>
  decltype(auto) serve(Args&&... args) {
    work_.kept_file().enter(kService);
    // Forwarding keeps references as they are: the SearchArea a find is given is the caller's own
    // object, not a copy.
    return (work_.*kWork)(std::forward<Args>(args)...);
  }

 private:
  // Private, with serve as the only member that touches it: a call made on the work directly would
  // skip the kept file's notice.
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
  // Continues from what find_first left in the same area, so the caller must hand back that area
  // between calls.
  DosStatus find_next(SearchArea& area) override {
    return entry_.serve<Service::FindNext, &PosixDosWork::find_next>(area);
  }
  DosResult<FileIdentity> file_identity(const std::string& name) override {
    return entry_.serve<Service::FileIdentity, &PosixDosWork::file_identity>(name);
  }
  DosResult<FileIdentity> handle_identity(Handle handle) override {
    return entry_.serve<Service::HandleIdentity, &PosixDosWork::handle_identity>(handle);
  }
  // Counts from zero: drive A is 0 and drive C is 2.
  uint8_t current_drive() override { return entry_.serve<Service::CurrentDrive, &PosixDosWork::current_drive>(); }
  // Counts differently from current_drive: 0 means the current drive, 1 is A and 3 is C. A number
  // above 26, or a letter without a drive, is answered with kInvalidDrive.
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

}  // namespace

// Copies every string, so later changes to argv or environ do not reach the configuration. The
// fields not set here keep their defaults, among them an empty start directory and descriptors 0
// and 1.
PosixDosConfig process_config(int argc, char** argv) {
  PosixDosConfig config;
  // Starts at 1 to leave out the program's name: "prog a b" gives "a" and "b". With argc 0 or 1
  // the list stays empty.
  for (int i = 1; i < argc; ++i) config.arguments.emplace_back(argv[i]);
  // environ itself can be null, for instance after clearenv, as well as ending in a null entry.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) config.environment.emplace_back(*e);
  return config;
}

std::unique_ptr<DosServices> make_posix_dos(const PosixDosConfig& config, std::string& error) {
  Host host(config.host_calls != nullptr ? *config.host_calls : posix_host_calls());
  // The drives come first because nothing can be built without them; error is passed along for the
  // reason when they cannot be opened.
  auto drives = DriveTable::open(host, config.start_directory, environment_value(config.environment, "KORMIX_DRIVES"),
                                 error);
  if (!drives) return nullptr;
  DosVersion version;
  // A version text that cannot be parsed is no failure, unlike a bad drive table: version keeps
  // its default. "6.22" replaces it, "six" does not.
  if (auto text = environment_value(config.environment, "KORMIX_DOS_VERSION")) {
    if (auto v = parse_version(*text)) version = *v;
  }
  return std::make_unique<PosixDos>(config, host, std::move(*drives), version, config.follow_links);
}

}  // namespace kormix::platform
