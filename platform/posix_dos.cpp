#include "platform/posix_dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "platform/dos_attributes.h"
#include "platform/dos_devices.h"
#include "platform/dos_names.h"
#include "platform/dos_patterns.h"
#include "platform/drives.h"
#include "platform/file_sharing.h"
#include "platform/host_console.h"
#include "platform/host_errors.h"
#include "platform/host_names.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace kormix::platform {

namespace {

constexpr Handle kFirstFileHandle = 5;  // 0-4 are the standard handles of DOS
constexpr std::size_t kMaxHandles = 255;
constexpr std::size_t kMaxDirectoryCache = 256;
constexpr std::size_t kMaxSearches = 64;
constexpr std::size_t kFailedProbesBeforeIndex = 8;
constexpr uint32_t kSearchMagic = 0x314B4D4B;  // "KMK1"
constexpr uint64_t kDeviceIdentityDevice = ~uint64_t{0};

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool is_read_only(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

// Entries DOS cannot use as files: FIFOs, sockets and device nodes.
bool is_system_entry(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

int openat2_beneath(int root_fd, const std::string& path, int flags) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The kernel answers EAGAIN when a rename anywhere on the system races a
  // ".." of the link's target; that is no refusal, so the walk is tried
  // again a few times before it counts as one.
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = static_cast<int>(
        retry_interrupted([&] { return syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how); }));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
#else
  (void)root_fd;
  (void)path;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// The attribute bits that user.DOSATTRIB gives an entry (hidden, system,
// archive); path names the entry without following a final link.
std::optional<uint8_t> stored_attributes(const std::string& path, bool follow) {
  uint8_t buffer[256];
  ssize_t n = follow ? getxattr(path.c_str(), "user.DOSATTRIB", buffer, sizeof buffer)
                     : lgetxattr(path.c_str(), "user.DOSATTRIB", buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return parse_dos_attrib(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
}

// The same for the file open on fd.
std::optional<uint8_t> stored_attributes_of(int fd) {
  uint8_t buffer[256];
  ssize_t n = fgetxattr(fd, "user.DOSATTRIB", buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return parse_dos_attrib(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
}

#if defined(__x86_64__) || defined(__aarch64__)
constexpr long kGetxattratCall = 464;  // Linux 6.13; older headers do not name it
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
#endif
bool g_getxattrat_unavailable = false;

// The same for the entry name in the directory open on dir_fd. Kernels
// since 6.13 read the attribute relative to the descriptor; older ones (and
// sandboxes that refuse the call) go through the descriptor's /proc entry,
// a procfs walk per call. Only a clear answer of the direct call is taken.
std::optional<uint8_t> stored_attributes_at(int dir_fd, const std::string& name) {
#if defined(__x86_64__) || defined(__aarch64__)
  if (!g_getxattrat_unavailable) {
    uint8_t buffer[256];
    XattrArgs args{reinterpret_cast<uintptr_t>(buffer), sizeof buffer, 0};
    long n = syscall(kGetxattratCall, dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args,
                     sizeof args);
    if (n > 0) return parse_dos_attrib(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
    if (n == 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::nullopt;
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL) g_getxattrat_unavailable = true;
  }
#endif
  return stored_attributes("/proc/self/fd/" + std::to_string(dir_fd) + "/" + name, false);
}

void pack_time(time_t when, uint16_t& dos_time, uint16_t& dos_date) {
  struct tm local {};
  localtime_r(&when, &local);
  int year = local.tm_year + 1900;
  if (year < 1980) {
    dos_time = 0;
    dos_date = (1 << 5) | 1;
    return;
  }
  if (year > 2107) year = 2107;
  dos_time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  dos_date = static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

struct Directory {
  UniqueFd fd;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string host_path;  // below the drive root; empty for the root itself
  std::unique_ptr<DirectoryIndex> index;
  std::size_t failed_probes = 0;  // of rule 1, since the index was last built
  // The directory's change time right after the layer's own last change in
  // it, when it was read.
  std::optional<struct timespec> own_change;

  std::string path_of(const std::string& host_name) const {
    return host_path.empty() ? host_name : host_path + "/" + host_name;
  }
};
using DirectoryRef = std::shared_ptr<Directory>;

struct Drive {
  char letter = 'C';
  std::string root_path;  // canonical host path
  UniqueFd sync_fd;       // the root opened for reading, for disk reset
  DirectoryRef root;
  std::string current;    // DOS path of the current directory, without the leading '\'
  std::map<std::string, DirectoryRef> directories;  // host path -> open directory
};

// A name split as DOS splits it.
struct DosPath {
  char letter = 0;
  std::vector<std::string_view> directories;
  std::string_view last;          // empty when the name ends in a separator
  bool device_form = false;       // "d:NAME" or "NAME": no separator at all
  std::string storage;            // owns the text the views point into
};

// A host entry that a DOS component resolved to.
struct HostEntry {
  std::string host_name;
  struct stat st {};   // of the entry, or of its target for a link
  // False when only the entry's type in st_mode is known: a current index
  // answered without asking the disk.
  bool stat_known = true;
  // The index stamp under which a current index chose this entry; 0 when no
  // index was found current during the lookup.
  uint64_t index_stamp = 0;
  bool link = false;
  bool refused = false;  // a link that leads out of the root, dangles or loops
  UniqueFd target;       // O_PATH descriptor of a link's target
};

enum class Lookup { Found, Missing, Ambiguous, HostError };

// The answer of an internal step: success, a DOS code, or a host errno for
// the one mapping table to turn into a DOS answer or a critical error.
struct Problem {
  uint16_t code = 0;
  uint16_t extended = 0;
  int host_errno = 0;
  bool ok() const { return code == 0 && host_errno == 0; }
  static Problem dos(uint16_t c, uint16_t ext = 0) { return Problem{c, ext ? ext : c, 0}; }
  static Problem host(int err) { return Problem{0, 0, err}; }
};

enum class HandleKind { File, Stream, Device };

struct OpenHandle {
  HandleKind kind = HandleKind::File;
  UniqueFd fd;          // File
  int stream_fd = -1;   // Stream: the configured standard descriptor
  DosDevice device = DosDevice::Nul;
  uint16_t info = 0;
  uint64_t position = 0;
  // The file's size as last read, valid while write_generation_ is still
  // size_generation (0: not known). Like the size DOS keeps in its file
  // table, it answers a seek to the end without asking the disk.
  uint64_t known_size = 0;
  uint64_t size_generation = 0;
  FileIdentity id;
  bool readable = false;
  bool writable = false;
  bool wrote = false;
  // Where the file was found, when a current index chose it: what a closed
  // empty file's descriptor is kept for (see Kept).
  DirectoryRef dir;
  std::string dos_name;
  std::string host_name;
  uint64_t index_stamp = 0;
};

// The descriptor of a file just closed while empty, or just found by its
// name, kept without a lock: a cleanup deletes such a file next, and its
// find and delete then read the file through the descriptor instead of
// walking the name again. It stands for the name only while the directory's
// index is current and unchanged since the file was opened, and it is let
// go as soon as the program does anything else with files.
struct Kept {
  UniqueFd fd;
  FileIdentity id;
  DirectoryRef dir;
  std::string dos_name;
  std::string host_name;
  uint64_t index_stamp = 0;
};

struct Search {
  uint32_t id = 0;
  char letter = 0;
  DirectoryRef directory;
  DosTemplate pattern{};
  uint8_t mask = 0;
  std::string last;  // the DOS name reported last
  bool done = false;
};

class PosixDos final : public DosServices {
 public:
  PosixDos(const PosixDosConfig& config, std::vector<Drive> drives, std::size_t current, DosVersion version,
           bool confined_links)
      : console_(config.input_fd, config.output_fd),
        drives_(std::move(drives)),
        current_drive_(current),
        version_(version),
        arguments_(config.arguments),
        environment_(config.environment),
        input_fd_(config.input_fd),
        output_fd_(config.output_fd),
        openat2_available_(confined_links) {
    handles_.resize(kFirstFileHandle);
    handles_[kStandardInput] = make_stream(config.input_fd);
    handles_[kStandardOutput] = make_stream(config.output_fd);
  }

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
  uint8_t current_drive() override { return static_cast<uint8_t>(drives_[current_drive_].letter - 'A'); }
  DosResult<std::string> current_directory(uint8_t drive) override;
  uint16_t extended_error() override { return extended_; }
  DosVersion version() override { return version_; }
  void direct_console_output(uint8_t byte) override { console_.write_byte(byte); }
  uint8_t flush_and_read_key() override {
    let_kept_go();
    return console_.flush_and_read_key();
  }
  bool break_checking() override { return console_.break_checking(); }
  void set_break_checking(bool on) override {
    let_kept_go();
    console_.set_break_checking(on);
  }
  void disk_reset() override;
  CriticalErrorHandler critical_error_handler() override { return handler_; }
  void set_critical_error_handler(CriticalErrorHandler handler) override {
    let_kept_go();
    handler_ = handler;
  }
  std::array<uint8_t, 127> command_tail() override;
  std::vector<std::string> environment() override { return environment_; }
  int pending_termination() override { return console_.pending_termination(); }
  [[noreturn]] void terminate_process(uint8_t exit_code) override {
    let_kept_go();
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

  OpenHandle make_stream(int fd) const;
  Drive* drive_of(char letter);
  void parse(const std::string& name, DosPath& path) const;
  Problem walk(Drive& drive, const DosPath& path, DirectoryRef& out);
  Lookup lookup(Drive& drive, Directory& dir, const DosTemplate& name, HostEntry& entry, int& err,
                bool need_stat = true);
  Lookup lookup_indexed(Drive& drive, Directory& dir, const std::string& exact, const std::string& lower,
                        HostEntry& entry, int& err, bool need_stat);
  int describe(Drive& drive, Directory& dir, HostEntry& entry);
  int fresh_index(Directory& dir);
  void note_change(Directory& dir, const std::string& host_name, bool added);
  std::optional<DosDevice> device_of(const DosPath& path, Drive* drive, Problem& problem);

  Problem resolve_existing(const std::string& name, Drive*& drive, DirectoryRef& dir, HostEntry& entry,
                           std::optional<DosDevice>& device, bool need_stat, std::string& dos_name);
  void let_kept_go() { kept_.reset(); }
  Kept* kept_for(Directory& dir, const std::string& dos_name);
  bool keep_closed(OpenHandle& closing, int fd, bool fd_locked);
  DosResult<Handle> open_entry(Drive& drive, const DirectoryRef& dir, HostEntry& entry, uint8_t access,
                               const std::string& dos_name);
  bool handle_free() const;
  DosResult<Handle> add_handle(OpenHandle handle);
  DosResult<Handle> open_device(DosDevice device);
  OpenHandle* handle_of(Handle handle);
  uint8_t attributes_of(Directory& dir, HostEntry& entry, int fd = -1);
  bool next_match(Search& search, SearchArea& area);
  DosStatus report_found(SearchArea& area, Directory& dir, HostEntry& entry, int fd, uint8_t mask,
                         const std::string& dos_name);
  void fill_area(SearchArea& area, const std::string& dos_name, uint8_t attributes, const struct stat* st);
  Search& new_search(SearchArea& area);
  Search& new_directory_search(SearchArea& area, char letter, const DirectoryRef& dir, const DosTemplate& pattern,
                               uint8_t mask);

  HostConsole console_;
  std::vector<Drive> drives_;
  std::size_t current_drive_;
  DosVersion version_;
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  int input_fd_;
  int output_fd_;
  bool openat2_available_;
  std::vector<std::optional<OpenHandle>> handles_;
  FileSharing sharing_;
  std::optional<Kept> kept_;
  std::map<uint32_t, Search> searches_;
  uint32_t next_search_ = 1;
  uint16_t extended_ = 0;
  // Counts this process's writes to files: any of them may change the size
  // that another handle of the same file knows.
  uint64_t write_generation_ = 1;
  CriticalErrorHandler handler_ = nullptr;
};

OpenHandle PosixDos::make_stream(int fd) const {
  OpenHandle h;
  h.kind = HandleKind::Stream;
  h.stream_fd = fd;
  h.readable = h.writable = true;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    h.id = identity_of(st);
    if (S_ISCHR(st.st_mode)) {
      if (HostConsole::is_terminal(fd)) {
        h.info = device_information_word(DosDevice::Con);
      } else if (major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) {
        h.info = device_information_word(DosDevice::Nul);
      } else {
        h.info = device_information_word(DosDevice::Aux);
      }
      return h;
    }
  }
  // A pipe or a file on a standard handle is a file to DOS.
  h.info = static_cast<uint16_t>((drives_[current_drive_].letter - 'A') & 0x3F);
  return h;
}

Drive* PosixDos::drive_of(char letter) {
  for (Drive& d : drives_) {
    if (d.letter == letter) return &d;
  }
  return nullptr;
}

void PosixDos::parse(const std::string& name, DosPath& path) const {
  path.storage = name.substr(0, name.find('\0'));
  std::string_view rest = path.storage;
  if (rest.size() >= 2 && rest[1] == ':') {
    char letter = rest[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    path.letter = letter;
    rest.remove_prefix(2);
  } else {
    path.letter = drives_[current_drive_].letter;
  }
  bool absolute = !rest.empty() && is_separator(rest.front());
  path.device_form = rest.find_first_of("\\/") == std::string_view::npos;
  std::vector<std::string_view> parts;
  if (!absolute) {
    // Relative names start in the drive's current directory.
    for (const Drive& d : drives_) {
      if (d.letter == path.letter && !d.current.empty()) parts = split_path(d.current);
    }
  } else {
    rest.remove_prefix(1);
  }
  if (!rest.empty() || absolute) {
    for (std::string_view p : split_path(rest)) parts.push_back(p);
  } else {
    parts.push_back(std::string_view());
  }
  path.last = parts.back();
  parts.pop_back();
  path.directories = std::move(parts);
}

int PosixDos::fresh_index(Directory& dir) {
  struct stat st {};
  if (retry_interrupted([&] { return fstat(dir.fd.get(), &st); }) != 0) return errno;
  if (dir.index && dir.index->fresh(st.st_ctim)) return 0;
  // Let the stale index go first, so a large directory is never held twice.
  dir.index.reset();
  auto index = std::make_unique<DirectoryIndex>();
  if (!index->build(dir.fd.get(), dir.own_change ? &*dir.own_change : nullptr)) return errno;
  dir.index = std::move(index);
  return 0;
}

void PosixDos::note_change(Directory& dir, const std::string& host_name, bool added) {
  dir.own_change.reset();
  if (!dir.index) {
    // A directory on its way to an index needs the time of its own changes,
    // which do not make the index built after them doubtful.
    struct stat st {};
    if (dir.failed_probes > 0 && fstat(dir.fd.get(), &st) == 0) dir.own_change = st.st_ctim;
    return;
  }
  if (added) {
    dir.index->add(host_name, DT_REG);
  } else {
    dir.index->remove(host_name);
  }
  // The directory's new change time is ours; a failure to read it leaves
  // the old one, so the next use rebuilds the index.
  struct stat st {};
  if (fstat(dir.fd.get(), &st) == 0) {
    dir.index->set_change_time(st.st_ctim);
    dir.own_change = st.st_ctim;
  }
}

// Completes entry (found with lstat semantics): a link is followed inside
// the drive root, or refused. Returns an errno only for a host failure that
// is not a refusal.
int PosixDos::describe(Drive& drive, Directory& dir, HostEntry& entry) {
  if (!S_ISLNK(entry.st.st_mode)) return 0;
  entry.link = true;
  if (!openat2_available_) {
    entry.refused = true;
    return 0;
  }
  int fd = openat2_beneath(drive.root->fd.get(), dir.path_of(entry.host_name), O_PATH);
  if (fd < 0) {
    int err = errno;
    if (err == ENOSYS) openat2_available_ = false;
    if (err == EIO || err == ENOMEDIUM || err == EMEDIUMTYPE) return err;
    entry.refused = true;
    return 0;
  }
  entry.target.reset(fd);
  if (fstat(fd, &entry.st) != 0) return errno;
  return 0;
}

namespace {
// The st_mode type bits of a directory scan's entry type; 0 when the scan
// gives none that can be used without asking the disk.
mode_t mode_of_type(unsigned char type) {
  switch (type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;  // a link, or a file system that does not say
  }
}
}  // namespace

// Answers from an index that the directory already has. Only what the index
// says exists is used: Missing here means "ask the disk". Rule 1 needs no
// freshness test, since an entry of the exact spelling wins whatever else
// exists; rules 2 and 3 need the index to be current, so that an exact
// spelling made by someone else since is not passed over. An entry chosen
// by a current index is the one the name stands for; without need_stat its
// type is taken from the index too, and the disk is not asked at all.
Lookup PosixDos::lookup_indexed(Drive& drive, Directory& dir, const std::string& exact, const std::string& lower,
                                HostEntry& entry, int& err, bool need_stat) {
  const std::vector<IndexedHost>* hosts = dir.index->find(exact);
  if (hosts == nullptr) return Lookup::Missing;
  const IndexedHost* chosen = nullptr;
  const auto exact_at = std::find(hosts->begin(), hosts->end(), exact);
  const bool has_exact = exact_at != hosts->end();
  bool current = false;
  if (!has_exact || !need_stat) {
    struct stat st {};
    current = retry_interrupted([&] { return fstat(dir.fd.get(), &st); }) == 0 && dir.index->fresh(st.st_ctim);
    if (!current && !has_exact) return Lookup::Missing;
  }
  if (has_exact) {
    chosen = &*exact_at;
  } else if (auto at = std::find(hosts->begin(), hosts->end(), lower); at != hosts->end()) {
    chosen = &*at;
  } else {
    for (const IndexedHost& host : *hosts) {
      if (chosen != nullptr) return Lookup::Ambiguous;
      chosen = &host;
    }
  }
  entry.host_name = chosen->name;
  if (current) entry.index_stamp = dir.index->stamp();
  if (current && !need_stat) {
    if (mode_t mode = mode_of_type(chosen->type); mode != 0) {
      entry.st.st_mode = mode;
      entry.stat_known = false;
      return Lookup::Found;
    }
  }
  if (retry_interrupted(
          [&] { return fstatat(dir.fd.get(), entry.host_name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    entry = HostEntry{};
    return Lookup::Missing;
  }
  err = describe(drive, dir, entry);
  return err ? Lookup::HostError : Lookup::Found;
}

Lookup PosixDos::lookup(Drive& drive, Directory& dir, const DosTemplate& name, HostEntry& entry, int& err,
                        bool need_stat) {
  const std::string exact = name_text(name);
  const std::string lower = lower_case_text(name);
  // An index already at hand spares the failed probes of the spellings that
  // do not exist; without one, a rule 1 or rule 2 hit needs no directory scan.
  // A failed probe costs the kernel more than a look into an index, so a
  // directory where rule 1 keeps failing gets one; a stale one is built
  // again only once as many probes have failed as it has entries, so that
  // the scans never cost more than the probes they spare.
  if (dir.failed_probes >= kFailedProbesBeforeIndex &&
      dir.failed_probes >= (dir.index ? dir.index->size() : 0)) {
    dir.failed_probes = 0;
    fresh_index(dir);  // without it, the probes below answer all the same
  }
  if (dir.index) {
    Lookup answer = lookup_indexed(drive, dir, exact, lower, entry, err, need_stat);
    if (answer != Lookup::Missing) return answer;
    entry = HostEntry{};
    err = 0;
  }
  for (const std::string* spelling : {&exact, &lower}) {
    if (spelling == &lower && lower == exact) break;
    int rc = retry_interrupted(
        [&] { return fstatat(dir.fd.get(), spelling->c_str(), &entry.st, AT_SYMLINK_NOFOLLOW); });
    if (rc == 0) {
      entry.host_name = *spelling;
      err = describe(drive, dir, entry);
      return err ? Lookup::HostError : Lookup::Found;
    }
    if (errno != ENOENT) {
      err = errno;
      return Lookup::HostError;
    }
    if (spelling == &exact && lower != exact) ++dir.failed_probes;
  }
  err = fresh_index(dir);
  if (err) return Lookup::HostError;
  const std::vector<IndexedHost>* hosts = dir.index->find(exact);
  if (hosts == nullptr) return Lookup::Missing;
  const std::string* only = nullptr;
  for (const IndexedHost& host : *hosts) {
    if (host.name == exact || host.name == lower) continue;  // just seen missing: the index is behind
    if (only != nullptr) return Lookup::Ambiguous;
    only = &host.name;
  }
  if (only == nullptr) return Lookup::Missing;
  if (retry_interrupted([&] { return fstatat(dir.fd.get(), only->c_str(), &entry.st, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    if (errno == ENOENT) return Lookup::Missing;
    err = errno;
    return Lookup::HostError;
  }
  entry.host_name = *only;
  err = describe(drive, dir, entry);
  return err ? Lookup::HostError : Lookup::Found;
}

Problem PosixDos::walk(Drive& drive, const DosPath& path, DirectoryRef& out) {
  DirectoryRef dir = drive.root;
  for (std::string_view component : path.directories) {
    if (has_wildcard(component)) return Problem::dos(dos_error::kPathNotFound);
    auto name = template_of(component);
    if (!name) return Problem::dos(dos_error::kPathNotFound);
    HostEntry entry;
    int err = 0;
    switch (lookup(drive, *dir, *name, entry, err)) {
      case Lookup::Missing:
        return Problem::dos(dos_error::kPathNotFound);
      case Lookup::Ambiguous:
        return Problem::dos(dos_error::kAccessDenied);
      case Lookup::HostError:
        return err == ENOENT ? Problem::dos(dos_error::kPathNotFound) : Problem::host(err);
      case Lookup::Found:
        break;
    }
    if (entry.refused) return Problem::dos(dos_error::kAccessDenied);
    if (!S_ISDIR(entry.st.st_mode)) return Problem::dos(dos_error::kPathNotFound);
    std::string host_path = dir->path_of(entry.host_name);
    auto cached = drive.directories.find(host_path);
    if (cached != drive.directories.end() && cached->second->device == static_cast<uint64_t>(entry.st.st_dev) &&
        cached->second->inode == static_cast<uint64_t>(entry.st.st_ino)) {
      dir = cached->second;
      continue;
    }
    int fd = entry.link ? openat2_beneath(drive.root->fd.get(), host_path, O_PATH | O_DIRECTORY)
                        : retry_interrupted([&] {
                            return openat(dir->fd.get(), entry.host_name.c_str(),
                                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                          });
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Problem::dos(dos_error::kPathNotFound);
      if (errno == ELOOP || errno == EXDEV) return Problem::dos(dos_error::kAccessDenied);
      return Problem::host(errno);
    }
    auto next = std::make_shared<Directory>();
    next->fd.reset(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return Problem::host(errno);
    next->device = static_cast<uint64_t>(st.st_dev);
    next->inode = static_cast<uint64_t>(st.st_ino);
    next->host_path = std::move(host_path);
    if (drive.directories.size() >= kMaxDirectoryCache) drive.directories.clear();
    drive.directories[next->host_path] = next;
    dir = std::move(next);
  }
  out = std::move(dir);
  return Problem{};
}

// A reserved device name as the last component, in an existing directory
// or in the "d:NAME" form that needs no drive.
std::optional<DosDevice> PosixDos::device_of(const DosPath& path, Drive* drive, Problem& problem) {
  if (path.last.empty() || has_wildcard(path.last)) return std::nullopt;
  auto device = reserved_device(path.last);
  if (!device) return std::nullopt;
  if (path.device_form) return device;
  if (drive == nullptr) {
    problem = Problem::dos(dos_error::kPathNotFound);
    return std::nullopt;
  }
  DirectoryRef dir;
  problem = walk(*drive, path, dir);
  if (!problem.ok()) return std::nullopt;
  return device;
}

// Resolves a name to an existing host entry, or to a device.
Problem PosixDos::resolve_existing(const std::string& name, Drive*& drive, DirectoryRef& dir, HostEntry& entry,
                                   std::optional<DosDevice>& device, bool need_stat, std::string& dos_name) {
  DosPath path;
  parse(name, path);
  drive = drive_of(path.letter);
  Problem problem;
  device = device_of(path, drive, problem);
  if (device || !problem.ok()) return problem;
  if (drive == nullptr || path.last.empty()) return Problem::dos(dos_error::kPathNotFound);
  problem = walk(*drive, path, dir);
  if (!problem.ok()) return problem;
  auto t = has_wildcard(path.last) ? std::nullopt : template_of(path.last);
  if (!t) return Problem::dos(dos_error::kFileNotFound);
  dos_name = name_text(*t);
  if (Kept* kept = kept_for(*dir, dos_name)) {
    entry.host_name = kept->host_name;
    entry.st.st_mode = S_IFREG;
    entry.st.st_dev = static_cast<dev_t>(kept->id.device);
    entry.st.st_ino = static_cast<ino_t>(kept->id.inode);
    entry.stat_known = false;
    return Problem{};
  }
  int err = 0;
  switch (lookup(*drive, *dir, *t, entry, err, need_stat)) {
    case Lookup::Missing:
      return Problem::dos(dos_error::kFileNotFound);
    case Lookup::Ambiguous:
      return Problem::dos(dos_error::kAccessDenied);
    case Lookup::HostError:
      return Problem::host(err);
    case Lookup::Found:
      break;
  }
  return Problem{};
}

bool PosixDos::handle_free() const {
  if (handles_.size() < kMaxHandles) return true;
  for (std::size_t h = kFirstFileHandle; h < handles_.size(); ++h) {
    if (!handles_[h]) return true;
  }
  return false;
}

DosResult<Handle> PosixDos::add_handle(OpenHandle handle) {
  for (std::size_t h = kFirstFileHandle; h < handles_.size(); ++h) {
    if (!handles_[h]) {
      handles_[h] = std::move(handle);
      return DosResult<Handle>::success(static_cast<Handle>(h));
    }
  }
  if (handles_.size() >= kMaxHandles) return fail<Handle>(dos_error::kTooManyOpenFiles);
  handles_.push_back(std::move(handle));
  return DosResult<Handle>::success(static_cast<Handle>(handles_.size() - 1));
}

DosResult<Handle> PosixDos::open_device(DosDevice device) {
  OpenHandle h;
  h.kind = HandleKind::Device;
  h.device = device;
  h.info = device_information_word(device);
  h.id = FileIdentity{kDeviceIdentityDevice, static_cast<uint64_t>(device)};
  h.readable = h.writable = true;
  return add_handle(std::move(h));
}

DosResult<Handle> PosixDos::open_entry(Drive& drive, const DirectoryRef& dir_ref, HostEntry& entry, uint8_t access,
                                       const std::string& dos_name) {
  Directory& dir = *dir_ref;
  const bool writer = access != 0;
  const HostOperation op = writer ? HostOperation::OpenForWrite : HostOperation::Open;
  // The type alone keeps directories and device nodes from being opened;
  // the rest is decided by what the open gives.
  if (entry.refused || S_ISDIR(entry.st.st_mode) || is_system_entry(entry.st)) {
    return fail<Handle>(dos_error::kAccessDenied);
  }
  if (writer && entry.stat_known && is_read_only(entry.st)) return fail<Handle>(dos_error::kAccessDenied);
  if (!handle_free()) return fail<Handle>(dos_error::kTooManyOpenFiles);
  const int flags = (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd(entry.link ? openat2_beneath(drive.root->fd.get(), dir.path_of(entry.host_name), flags)
                         : retry_interrupted([&] {
                             return openat(dir.fd.get(), entry.host_name.c_str(), flags | O_NOFOLLOW);
                           }));
  if (!fd) return fail_errno<Handle>(op);
  // What was opened decides, not what was looked at a moment before.
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail_errno<Handle>(op);
  if (!S_ISREG(st.st_mode) || (writer && is_read_only(st))) return fail<Handle>(dos_error::kAccessDenied);
  OpenHandle h;
  h.kind = HandleKind::File;
  h.id = identity_of(st);
  h.known_size = static_cast<uint64_t>(st.st_size);
  h.size_generation = write_generation_;
  h.info = static_cast<uint16_t>((drive.letter - 'A') & 0x3F);
  h.readable = access != 1;
  h.writable = writer;
  if (entry.index_stamp != 0 && !entry.link) {
    h.dir = dir_ref;
    h.dos_name = dos_name;
    h.host_name = entry.host_name;
    h.index_stamp = entry.index_stamp;
  }
  int rc = sharing_.acquire(h.id, fd.get(), writer);
  if (rc == EAGAIN) return fail<Handle>(dos_error::kAccessDenied, dos_error::kSharingViolation);
  if (rc != 0) return fail<Handle>(Problem::host(rc), op);
  h.fd = std::move(fd);
  return add_handle(std::move(h));
}

DosResult<Handle> PosixDos::open(const std::string& name, uint8_t access) {
  let_kept_go();
  access &= 0x07;
  if (access > 2) return fail<Handle>(dos_error::kInvalidAccess);
  Drive* drive = nullptr;
  DirectoryRef dir;
  HostEntry entry;
  std::optional<DosDevice> device;
  std::string dos_name;
  Problem problem = resolve_existing(name, drive, dir, entry, device, false, dos_name);
  if (!problem.ok()) return fail<Handle>(problem, access ? HostOperation::OpenForWrite : HostOperation::Open);
  if (device) return open_device(*device);
  return open_entry(*drive, dir, entry, access, dos_name);
}

DosResult<Handle> PosixDos::create(const std::string& name, uint8_t attribute) {
  let_kept_go();
  if (attribute & (attribute::kVolume | attribute::kDirectory)) return fail<Handle>(dos_error::kAccessDenied);
  DosPath path;
  parse(name, path);
  Drive* drive = drive_of(path.letter);
  Problem problem;
  if (auto device = device_of(path, drive, problem)) return open_device(*device);
  if (!problem.ok()) return fail<Handle>(problem, HostOperation::Create);
  if (drive == nullptr || path.last.empty()) return fail<Handle>(dos_error::kPathNotFound);
  DirectoryRef dir;
  problem = walk(*drive, path, dir);
  if (!problem.ok()) return fail<Handle>(problem, HostOperation::Create);
  auto t = has_wildcard(path.last) ? std::nullopt : template_of(path.last);
  if (!t) return fail<Handle>(dos_error::kFileNotFound);
  // An existing file is opened as it is, never truncated: the run-time layer
  // creates only what open has just reported missing, and a file that has
  // appeared since then belongs to someone else.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HostEntry entry;
    int err = 0;
    switch (lookup(*drive, *dir, *t, entry, err)) {
      case Lookup::Found:
        return open_entry(*drive, dir, entry, 2, name_text(*t));
      case Lookup::Ambiguous:
        return fail<Handle>(dos_error::kAccessDenied);
      case Lookup::HostError:
        return fail<Handle>(Problem::host(err), HostOperation::Create);
      case Lookup::Missing:
        break;
    }
    if (!handle_free()) return fail<Handle>(dos_error::kTooManyOpenFiles);
    const std::string host_name = lower_case_text(*t);
    UniqueFd fd(retry_interrupted([&] {
      return openat(dir->fd.get(), host_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    0666);
    }));
    if (!fd) {
      if (errno == EEXIST) continue;  // it appeared meanwhile: open it once more
      return fail_errno<Handle>(HostOperation::Create);
    }
    note_change(*dir, host_name, true);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return fail_errno<Handle>(HostOperation::Create);
    if (attribute & attribute::kReadOnly) {
      // DOS makes the file read-only but hands out a read/write handle.
      fchmod(fd.get(), st.st_mode & 07555);
    }
    OpenHandle h;
    h.kind = HandleKind::File;
    h.id = identity_of(st);
    h.known_size = static_cast<uint64_t>(st.st_size);
    h.size_generation = write_generation_;
    h.info = static_cast<uint16_t>((drive->letter - 'A') & 0x3F);
    h.readable = h.writable = true;
    int rc = sharing_.acquire(h.id, fd.get(), true);
    if (rc == EAGAIN) return fail<Handle>(dos_error::kAccessDenied, dos_error::kSharingViolation);
    if (rc != 0) return fail<Handle>(Problem::host(rc), HostOperation::Create);
    h.fd = std::move(fd);
    return add_handle(std::move(h));
  }
  return fail<Handle>(dos_error::kAccessDenied);
}

OpenHandle* PosixDos::handle_of(Handle handle) {
  if (handle >= handles_.size() || !handles_[handle]) return nullptr;
  return &*handles_[handle];
}

DosStatus PosixDos::close(Handle handle) {
  let_kept_go();
  OpenHandle* h = handle_of(handle);
  if (h == nullptr) return fail<Nothing>(dos_error::kInvalidHandle);
  OpenHandle closing = std::move(*h);
  handles_[handle].reset();
  if (closing.kind != HandleKind::File) return DosStatus::success({});
  int fd = closing.fd.release();
  bool last = false;
  bool fd_locked = false;
  if (!sharing_.release(closing.id, fd, closing.writable, &last, &fd_locked)) return DosStatus::success({});
  if (last && keep_closed(closing, fd, fd_locked)) return DosStatus::success({});
  // close is not retried: after EINTR the descriptor is gone all the same.
  if (::close(fd) != 0 && errno != EINTR) return fail_errno<Nothing>(HostOperation::Other);
  return DosStatus::success({});
}

// Keeps the descriptor of a file closed empty and never written through it
// (so its close has nothing to report); true when fd is kept.
bool PosixDos::keep_closed(OpenHandle& closing, int fd, bool fd_locked) {
  if (!closing.dir || closing.wrote || closing.size_generation != write_generation_ || closing.known_size != 0) {
    return false;
  }
  if (fd_locked && FileSharing::drop_lock(fd) != 0) return false;
  Kept kept;
  kept.fd.reset(fd);
  kept.id = closing.id;
  kept.dir = std::move(closing.dir);
  kept.dos_name = std::move(closing.dos_name);
  kept.host_name = std::move(closing.host_name);
  kept.index_stamp = closing.index_stamp;
  kept_ = std::move(kept);
  return true;
}

// The kept descriptor when it still stands for dos_name in dir: nothing in
// the directory has changed since the file was opened. Otherwise it is let
// go, so that no other lookup runs while it is held.
Kept* PosixDos::kept_for(Directory& dir, const std::string& dos_name) {
  if (!kept_) return nullptr;
  if (kept_->dir.get() == &dir && kept_->dos_name == dos_name && dir.index &&
      dir.index->stamp() == kept_->index_stamp) {
    struct stat st {};
    if (retry_interrupted([&] { return fstat(dir.fd.get(), &st); }) == 0 && dir.index->fresh(st.st_ctim)) {
      return &*kept_;
    }
  }
  let_kept_go();
  return nullptr;
}

DosResult<uint16_t> PosixDos::read(Handle handle, uint8_t* buffer, uint16_t count) {
  let_kept_go();
  OpenHandle* h = handle_of(handle);
  if (h == nullptr) return fail<uint16_t>(dos_error::kInvalidHandle);
  if (!h->readable) return fail<uint16_t>(dos_error::kAccessDenied);
  if (count == 0) return DosResult<uint16_t>::success(0);
  ssize_t n = 0;
  switch (h->kind) {
    case HandleKind::File:
      n = retry_interrupted(
          [&] { return pread(h->fd.get(), buffer, count, static_cast<off_t>(h->position)); });
      if (n < 0) return fail_errno<uint16_t>(HostOperation::Read);
      h->position += static_cast<uint64_t>(n);
      return DosResult<uint16_t>::success(static_cast<uint16_t>(n));
    case HandleKind::Stream:
      n = retry_interrupted([&] { return ::read(h->stream_fd, buffer, count); });
      if (n < 0) {
        return fail_errno<uint16_t>(HostOperation::Read,
                                    (h->info & device_info::kCharDevice) ? DeviceClass::Character : DeviceClass::Disk);
      }
      return DosResult<uint16_t>::success(static_cast<uint16_t>(n));
    case HandleKind::Device:
      break;
  }
  switch (h->device) {
    case DosDevice::Nul:
      return DosResult<uint16_t>::success(0);
    case DosDevice::Con:
      n = retry_interrupted([&] { return ::read(input_fd_, buffer, count); });
      if (n < 0) return fail_errno<uint16_t>(HostOperation::Read, DeviceClass::Character);
      return DosResult<uint16_t>::success(static_cast<uint16_t>(n));
    default:
      return device_not_ready<uint16_t>();
  }
}

namespace {

// Writes all of count bytes unless the disk fills up: the short count is the
// answer then. -1 with errno for any other failure.
ssize_t write_all(int fd, const uint8_t* buffer, std::size_t count, const uint64_t* position) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = retry_interrupted([&] {
      return position ? pwrite(fd, buffer + done, count - done, static_cast<off_t>(*position + done))
                      : ::write(fd, buffer + done, count - done);
    });
    if (n < 0) {
      if (errno == ENOSPC || errno == EDQUOT) break;
      if (done > 0) break;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

DosResult<uint16_t> PosixDos::write(Handle handle, const uint8_t* buffer, uint16_t count) {
  let_kept_go();
  OpenHandle* h = handle_of(handle);
  if (h == nullptr) return fail<uint16_t>(dos_error::kInvalidHandle);
  if (!h->writable) return fail<uint16_t>(dos_error::kAccessDenied);
  ssize_t n = 0;
  switch (h->kind) {
    case HandleKind::File:
      ++write_generation_;
      h->wrote = true;
      if (count == 0) {
        if (retry_interrupted([&] { return ftruncate(h->fd.get(), static_cast<off_t>(h->position)); }) != 0) {
          return fail_errno<uint16_t>(HostOperation::Write);
        }
        return DosResult<uint16_t>::success(0);
      }
      n = write_all(h->fd.get(), buffer, count, &h->position);
      if (n < 0) return fail_errno<uint16_t>(HostOperation::Write);
      h->position += static_cast<uint64_t>(n);
      return DosResult<uint16_t>::success(static_cast<uint16_t>(n));
    case HandleKind::Stream:
      if (count == 0) return DosResult<uint16_t>::success(0);
      n = write_all(h->stream_fd, buffer, count, nullptr);
      if (n < 0) {
        return fail_errno<uint16_t>(HostOperation::Write, (h->info & device_info::kCharDevice)
                                                              ? DeviceClass::Character
                                                              : DeviceClass::Disk);
      }
      return DosResult<uint16_t>::success(static_cast<uint16_t>(n));
    case HandleKind::Device:
      break;
  }
  switch (h->device) {
    case DosDevice::Nul:
      return DosResult<uint16_t>::success(count);
    case DosDevice::Con:
      if (count == 0) return DosResult<uint16_t>::success(0);
      n = write_all(output_fd_, buffer, count, nullptr);
      if (n < 0) return fail_errno<uint16_t>(HostOperation::Write, DeviceClass::Character);
      return DosResult<uint16_t>::success(static_cast<uint16_t>(n));
    default:
      return device_not_ready<uint16_t>();
  }
}

DosResult<uint32_t> PosixDos::seek(Handle handle, int32_t offset, SeekMethod method) {
  let_kept_go();
  OpenHandle* h = handle_of(handle);
  if (h == nullptr) return fail<uint32_t>(dos_error::kInvalidHandle);
  if (static_cast<uint8_t>(method) > 2) return fail<uint32_t>(dos_error::kInvalidFunction);
  if (h->kind == HandleKind::Device) return DosResult<uint32_t>::success(0);
  if (h->kind == HandleKind::Stream) {
    int whence = method == SeekMethod::FromStart ? SEEK_SET : method == SeekMethod::FromCurrent ? SEEK_CUR : SEEK_END;
    off_t where = method == SeekMethod::FromStart ? static_cast<off_t>(static_cast<uint32_t>(offset)) : offset;
    off_t pos = lseek(h->stream_fd, where, whence);
    if (pos < 0) {
      if (errno == ESPIPE) return DosResult<uint32_t>::success(0);  // a pipe or a device has no position
      return fail_errno<uint32_t>(HostOperation::Other);
    }
    return DosResult<uint32_t>::success(static_cast<uint32_t>(pos));
  }
  // DOS keeps a 32-bit position and adds the offset without a check.
  uint32_t base = 0;
  switch (method) {
    case SeekMethod::FromStart:
      base = 0;
      break;
    case SeekMethod::FromCurrent:
      base = static_cast<uint32_t>(h->position);
      break;
    case SeekMethod::FromEnd: {
      if (h->size_generation != write_generation_) {
        struct stat st {};
        if (fstat(h->fd.get(), &st) != 0) return fail_errno<uint32_t>(HostOperation::Other);
        h->known_size = static_cast<uint64_t>(st.st_size);
        h->size_generation = write_generation_;
      }
      base = static_cast<uint32_t>(h->known_size);
      break;
    }
  }
  uint32_t position = base + static_cast<uint32_t>(offset);
  h->position = position;
  return DosResult<uint32_t>::success(position);
}

DosResult<uint16_t> PosixDos::device_information(Handle handle) {
  let_kept_go();
  OpenHandle* h = handle_of(handle);
  if (h == nullptr) return fail<uint16_t>(dos_error::kInvalidHandle);
  return DosResult<uint16_t>::success(h->info);
}

DosStatus PosixDos::set_device_information(Handle handle, uint16_t info) {
  let_kept_go();
  OpenHandle* h = handle_of(handle);
  if (h == nullptr) return fail<Nothing>(dos_error::kInvalidHandle);
  if ((info >> 8) != 0 || (h->info & device_info::kCharDevice) == 0) return fail<Nothing>(dos_error::kInvalidFunction);
  // Raw mode changes nothing here: the host terminal is left as the user set it.
  return DosStatus::success({});
}

DosStatus PosixDos::delete_file(const std::string& name) {
  DosPath path;
  parse(name, path);
  Drive* drive = drive_of(path.letter);
  Problem problem;
  if (device_of(path, drive, problem)) return fail<Nothing>(dos_error::kAccessDenied);
  if (!problem.ok()) return fail<Nothing>(problem, HostOperation::Delete);
  if (drive == nullptr || path.last.empty()) return fail<Nothing>(dos_error::kPathNotFound);
  DirectoryRef dir;
  problem = walk(*drive, path, dir);
  if (!problem.ok()) return fail<Nothing>(problem, HostOperation::Delete);
  if (has_wildcard(path.last)) return fail<Nothing>(dos_error::kFileNotFound);
  auto t = template_of(path.last);
  if (!t) return fail<Nothing>(dos_error::kPathNotFound);
  HostEntry entry;
  Kept* kept = kept_for(*dir, name_text(*t));
  if (kept != nullptr) {
    entry.host_name = kept->host_name;
    if (fstat(kept->fd.get(), &entry.st) != 0) return fail_errno<Nothing>(HostOperation::Delete);
  } else {
    int err = 0;
    switch (lookup(*drive, *dir, *t, entry, err)) {
      case Lookup::Missing:
        return fail<Nothing>(dos_error::kFileNotFound);
      case Lookup::Ambiguous:
        return fail<Nothing>(dos_error::kAccessDenied);
      case Lookup::HostError:
        return fail<Nothing>(Problem::host(err), HostOperation::Delete);
      case Lookup::Found:
        break;
    }
  }
  if (entry.refused || S_ISDIR(entry.st.st_mode) || is_system_entry(entry.st) || is_read_only(entry.st)) {
    return fail<Nothing>(dos_error::kAccessDenied);
  }
  // Another kormix process holding the file open refuses the delete, as
  // MS-DOS file sharing does.
  FileIdentity id = identity_of(entry.st);
  int busy = 0;
  if (kept != nullptr) {
    busy = sharing_.test_unused(id, kept->fd.get());
  } else if (sharing_.held(id)) {
    busy = sharing_.test_unused(id, -1);
  } else {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd probe(entry.link ? openat2_beneath(drive->root->fd.get(), dir->path_of(entry.host_name), flags)
                              : retry_interrupted([&] {
                                  return openat(dir->fd.get(), entry.host_name.c_str(), flags | O_NOFOLLOW);
                                }));
    // A file this process cannot read is one no kormix of its own holds.
    if (probe) busy = sharing_.test_unused(id, probe.get());
  }
  if (busy == EAGAIN) return fail<Nothing>(dos_error::kAccessDenied, dos_error::kSharingViolation);
  if (retry_interrupted([&] { return unlinkat(dir->fd.get(), entry.host_name.c_str(), 0); }) != 0) {
    return fail_errno<Nothing>(HostOperation::Delete);
  }
  let_kept_go();
  note_change(*dir, entry.host_name, false);
  return DosStatus::success({});
}

// fd, when given, is a descriptor of the entry itself.
uint8_t PosixDos::attributes_of(Directory& dir, HostEntry& entry, int fd) {
  uint8_t attributes = 0;
  if (S_ISDIR(entry.st.st_mode)) {
    attributes |= attribute::kDirectory;
  } else if (is_read_only(entry.st)) {
    attributes |= attribute::kReadOnly;
  }
  std::optional<uint8_t> stored =
      fd >= 0      ? stored_attributes_of(fd)
      : entry.link ? stored_attributes("/proc/self/fd/" + std::to_string(entry.target.get()), true)
                   : stored_attributes_at(dir.fd.get(), entry.host_name);
  if (stored) {
    attributes |= *stored & (attribute::kHidden | attribute::kSystem | attribute::kArchive);
  } else if (S_ISREG(entry.st.st_mode)) {
    attributes |= attribute::kArchive;
  }
  return attributes;
}

void PosixDos::fill_area(SearchArea& area, const std::string& dos_name, uint8_t attributes, const struct stat* st) {
  area.attribute = attributes;
  if (st != nullptr) {
    pack_time(st->st_mtime, area.time, area.date);
    area.size = st->st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st->st_size);
  } else {
    pack_time(std::time(nullptr), area.time, area.date);
    area.size = 0;
  }
  area.name.fill(0);
  std::memcpy(area.name.data(), dos_name.data(), std::min(dos_name.size(), area.name.size() - 1));
}

Search& PosixDos::new_search(SearchArea& area) {
  if (searches_.size() >= kMaxSearches) searches_.erase(searches_.begin());
  uint32_t id = next_search_++;
  Search& search = searches_[id];
  search.id = id;
  area.reserved.fill(0);
  std::memcpy(area.reserved.data(), &kSearchMagic, 4);
  std::memcpy(area.reserved.data() + 4, &id, 4);
  return search;
}

// A search that walks the directory's index for pattern under mask.
Search& PosixDos::new_directory_search(SearchArea& area, char letter, const DirectoryRef& dir,
                                       const DosTemplate& pattern, uint8_t mask) {
  Search& search = new_search(area);
  search.letter = letter;
  search.directory = dir;
  search.pattern = pattern;
  search.mask = mask;
  return search;
}

namespace {
bool mask_admits(uint8_t attributes, uint8_t mask) {
  const uint8_t special = attribute::kHidden | attribute::kSystem | attribute::kDirectory;
  return (attributes & special & ~mask) == 0;
}
}  // namespace

// Reports the next DOS name after search.last that matches, in ascending
// byte order; false when none is left.
bool PosixDos::next_match(Search& search, SearchArea& area) {
  Drive* drive = drive_of(search.letter);
  if (search.done || drive == nullptr) return false;
  Directory& dir = *search.directory;
  if (fresh_index(dir) != 0) return false;
  const bool exact = std::find(search.pattern.begin(), search.pattern.end(), '?') == search.pattern.end();
  // A name without wildcards has one place in the index: no order is needed.
  std::string dos_name = exact ? name_text(search.pattern) : search.last;
  bool first = search.last.empty();
  while (true) {
    if (exact) {
      if (!first) break;
    } else {
      const std::string* next = dir.index->next_name(dos_name, first);
      if (next == nullptr) break;
      dos_name = *next;
    }
    first = false;
    auto t = template_of(dos_name);
    if (!t || !template_matches(search.pattern, *t)) continue;
    const std::vector<IndexedHost>* found = dir.index->find(dos_name);
    if (found == nullptr) continue;
    // Copied, so that the names stay valid whatever happens to the index.
    const std::vector<IndexedHost> hosts = *found;
    for (const IndexedHost& host : hosts) {
      HostEntry entry;
      if (fstatat(dir.fd.get(), host.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry.host_name = host.name;
      if (describe(*drive, dir, entry) != 0 || entry.refused || is_system_entry(entry.st)) continue;
      uint8_t attributes = attributes_of(dir, entry);
      if (!mask_admits(attributes, search.mask)) continue;
      search.last = dos_name;
      fill_area(area, dos_name, attributes, &entry.st);
      return true;
    }
  }
  search.done = true;
  return false;
}

DosStatus PosixDos::find_first(const std::string& name, uint8_t mask, SearchArea& area) {
  DosPath path;
  parse(name, path);
  Drive* drive = drive_of(path.letter);
  Problem problem;
  if (auto device = device_of(path, drive, problem)) {
    Search& search = new_search(area);
    search.done = true;
    fill_area(area, std::string(device_name(*device)), 0, nullptr);
    return DosStatus::success({});
  }
  if (!problem.ok()) return fail<Nothing>(problem, HostOperation::Open);
  if (drive == nullptr || path.last.empty()) return fail<Nothing>(dos_error::kPathNotFound);
  DirectoryRef dir;
  problem = walk(*drive, path, dir);
  if (!problem.ok()) return fail<Nothing>(problem, HostOperation::Open);
  if (has_wildcard(path.last)) {
    let_kept_go();
    auto pattern = pattern_template(path.last);
    if (!pattern) return fail<Nothing>(dos_error::kPathNotFound);
    int err = fresh_index(*dir);
    if (err) return fail<Nothing>(Problem::host(err), HostOperation::Open);
    Search& search = new_directory_search(area, drive->letter, dir, *pattern, mask);
    if (!next_match(search, area)) return fail<Nothing>(dos_error::kNoMoreFiles);
    return DosStatus::success({});
  }
  auto t = template_of(path.last);
  if (!t) return fail<Nothing>(dos_error::kPathNotFound);
  const std::string dos_name = name_text(*t);
  HostEntry entry;
  if (Kept* kept = kept_for(*dir, dos_name)) {
    entry.host_name = kept->host_name;
    if (fstat(kept->fd.get(), &entry.st) == 0) return report_found(area, *dir, entry, kept->fd.get(), mask, dos_name);
    let_kept_go();
    entry = HostEntry{};
  }
  int err = 0;
  switch (lookup(*drive, *dir, *t, entry, err, false)) {
    case Lookup::Missing:
      return fail<Nothing>(dos_error::kNoMoreFiles);
    case Lookup::HostError:
      return fail<Nothing>(Problem::host(err), HostOperation::Open);
    case Lookup::Ambiguous: {
      // Listed once, under its DOS name, as a search for it would list it.
      Search& search = new_directory_search(area, drive->letter, dir, *t, mask);
      if (!next_match(search, area)) return fail<Nothing>(dos_error::kNoMoreFiles);
      search.done = true;
      return DosStatus::success({});
    }
    case Lookup::Found:
      break;
  }
  if (entry.refused || is_system_entry(entry.st)) return fail<Nothing>(dos_error::kNoMoreFiles);
  if (!entry.stat_known && S_ISREG(entry.st.st_mode)) {
    // A regular file that a current index named is opened for reading and
    // kept, so that the delete which follows in a cleanup needs no second
    // walk of its name. A file that cannot be opened is looked at instead.
    UniqueFd fd(retry_interrupted([&] {
      return openat(dir->fd.get(), entry.host_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd && fstat(fd.get(), &entry.st) == 0 && S_ISREG(entry.st.st_mode)) {
      Kept kept;
      kept.id = identity_of(entry.st);
      kept.dir = dir;
      kept.dos_name = dos_name;
      kept.host_name = entry.host_name;
      kept.index_stamp = entry.index_stamp;
      kept.fd = std::move(fd);
      kept_ = std::move(kept);
      return report_found(area, *dir, entry, kept_->fd.get(), mask, dos_name);
    }
  }
  if (!entry.stat_known) {
    if (retry_interrupted(
            [&] { return fstatat(dir->fd.get(), entry.host_name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return fail<Nothing>(dos_error::kNoMoreFiles);
      return fail_errno<Nothing>(HostOperation::Open);
    }
    entry.stat_known = true;
    err = describe(*drive, *dir, entry);
    if (err) return fail<Nothing>(Problem::host(err), HostOperation::Open);
    if (entry.refused || is_system_entry(entry.st)) return fail<Nothing>(dos_error::kNoMoreFiles);
  }
  return report_found(area, *dir, entry, -1, mask, dos_name);
}

// Reports entry as the one match of a search for a name without wildcards;
// fd, when given, is a descriptor of the entry.
DosStatus PosixDos::report_found(SearchArea& area, Directory& dir, HostEntry& entry, int fd, uint8_t mask,
                                 const std::string& dos_name) {
  uint8_t attributes = attributes_of(dir, entry, fd);
  if (!mask_admits(attributes, mask)) return fail<Nothing>(dos_error::kNoMoreFiles);
  Search& search = new_search(area);
  search.done = true;
  fill_area(area, dos_name, attributes, &entry.st);
  return DosStatus::success({});
}

DosStatus PosixDos::find_next(SearchArea& area) {
  uint32_t magic = 0;
  uint32_t id = 0;
  std::memcpy(&magic, area.reserved.data(), 4);
  std::memcpy(&id, area.reserved.data() + 4, 4);
  auto it = searches_.find(id);
  if (magic != kSearchMagic || it == searches_.end()) return fail<Nothing>(dos_error::kNoMoreFiles);
  if (!next_match(it->second, area)) return fail<Nothing>(dos_error::kNoMoreFiles);
  return DosStatus::success({});
}

DosResult<FileIdentity> PosixDos::file_identity(const std::string& name) {
  Drive* drive = nullptr;
  DirectoryRef dir;
  HostEntry entry;
  std::optional<DosDevice> device;
  std::string dos_name;
  Problem problem = resolve_existing(name, drive, dir, entry, device, true, dos_name);
  if (!problem.ok()) return fail<FileIdentity>(problem, HostOperation::Open);
  if (device) return DosResult<FileIdentity>::success({kDeviceIdentityDevice, static_cast<uint64_t>(*device)});
  if (entry.refused || S_ISDIR(entry.st.st_mode) || is_system_entry(entry.st)) {
    return fail<FileIdentity>(dos_error::kAccessDenied);
  }
  return DosResult<FileIdentity>::success(identity_of(entry.st));
}

DosResult<FileIdentity> PosixDos::handle_identity(Handle handle) {
  OpenHandle* h = handle_of(handle);
  if (h == nullptr) return fail<FileIdentity>(dos_error::kInvalidHandle);
  return DosResult<FileIdentity>::success(h->id);
}

DosResult<std::string> PosixDos::current_directory(uint8_t drive) {
  char letter = drive == 0 ? drives_[current_drive_].letter : static_cast<char>('A' + drive - 1);
  Drive* d = drive <= 26 ? drive_of(letter) : nullptr;
  if (d == nullptr) return fail<std::string>(dos_error::kInvalidDrive);
  return DosResult<std::string>::success(d->current);
}

void PosixDos::disk_reset() {
  let_kept_go();
  // Nothing is buffered in the layer; the host's buffers are written out.
  for (Drive& d : drives_) {
    if (d.sync_fd) syncfs(d.sync_fd.get());
  }
}

std::array<uint8_t, 127> PosixDos::command_tail() {
  std::array<uint8_t, 127> tail{};
  std::string text;
  for (const std::string& arg : arguments_) {
    text.push_back(' ');
    text += arg;
  }
  if (text.size() > tail.size()) text.resize(tail.size());
  std::memcpy(tail.data(), text.data(), text.size());
  if (text.size() < tail.size()) tail[text.size()] = '\r';
  return tail;
}

std::optional<std::string> environment_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// "M.mm" (or "M.m"): the version a version table would report.
std::optional<DosVersion> parse_version(std::string_view text) {
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
  std::string_view major_text = text.substr(0, dot);
  std::string_view minor_text = text.substr(dot + 1);
  if (minor_text.empty() || minor_text.size() > 2) return std::nullopt;
  unsigned major_value = 0;
  unsigned minor_value = 0;
  for (char c : major_text) {
    if (c < '0' || c > '9') return std::nullopt;
    major_value = major_value * 10 + static_cast<unsigned>(c - '0');
  }
  for (char c : minor_text) {
    if (c < '0' || c > '9') return std::nullopt;
    minor_value = minor_value * 10 + static_cast<unsigned>(c - '0');
  }
  if (minor_text.size() == 1) minor_value *= 10;
  if (major_value > 255) return std::nullopt;
  return DosVersion{static_cast<uint8_t>(major_value), static_cast<uint8_t>(minor_value)};
}

std::optional<std::string> canonical_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The part of path below root, or null when root does not contain it.
std::optional<std::string> below(const std::string& root, const std::string& path) {
  if (root == "/") return path.substr(1);
  if (path == root) return std::string();
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

bool open_root(Drive& drive, std::string& error) {
  int fd = ::open(drive.root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "the root of drive " + std::string(1, drive.letter) + ": (" + drive.root_path +
            ") cannot be opened: " + std::strerror(errno);
    return false;
  }
  drive.root = std::make_shared<Directory>();
  drive.root->fd.reset(fd);
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    drive.root->device = static_cast<uint64_t>(st.st_dev);
    drive.root->inode = static_cast<uint64_t>(st.st_ino);
  }
  drive.sync_fd.reset(::open(drive.root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return true;
}

}  // namespace

PosixDosConfig process_config(int argc, char** argv) {
  PosixDosConfig config;
  for (int i = 1; i < argc; ++i) config.arguments.emplace_back(argv[i]);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) config.environment.emplace_back(*e);
  return config;
}

std::unique_ptr<DosServices> make_posix_dos(const PosixDosConfig& config, std::string& error) {
  std::string start = config.start_directory;
  if (start.empty()) {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
      error = std::string("cannot read the start directory: ") + std::strerror(errno);
      return nullptr;
    }
    start = cwd;
    std::free(cwd);
  }
  auto start_path = canonical_path(start);
  if (!start_path) {
    error = "the start directory " + start + " cannot be resolved: " + std::strerror(errno);
    return nullptr;
  }
  std::vector<Drive> drives;
  std::size_t current = 0;
  auto setting = environment_value(config.environment, "KORMIX_DRIVES");
  if (!setting || setting->empty()) {
    Drive c;
    c.letter = 'C';
    c.root_path = *start_path;
    drives.push_back(std::move(c));
  } else {
    auto parsed = parse_drive_setting(*setting, error);
    if (!parsed) return nullptr;
    bool found = false;
    for (const DriveSetting& s : *parsed) {
      Drive d;
      d.letter = s.letter;
      auto root = canonical_path(s.root);
      struct stat st {};
      if (!root || stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "KORMIX_DRIVES: the root of drive " + std::string(1, s.letter) + ": (" + s.root +
                ") is not a directory";
        return nullptr;
      }
      d.root_path = *root;
      if (!found) {
        if (auto rest = below(d.root_path, *start_path)) {
          auto dos = dos_directory_of(*rest);
          if (!dos) {
            error = "KORMIX_DRIVES: the start directory " + *start_path + " has no DOS name on drive " +
                    std::string(1, s.letter) + ":";
            return nullptr;
          }
          d.current = *dos;
          current = drives.size();
          found = true;
        }
      }
      drives.push_back(std::move(d));
    }
    if (!found) {
      error = "KORMIX_DRIVES: no drive holds the start directory " + *start_path;
      return nullptr;
    }
  }
  for (Drive& d : drives) {
    if (!open_root(d, error)) return nullptr;
  }
  DosVersion version;
  if (auto text = environment_value(config.environment, "KORMIX_DOS_VERSION")) {
    if (auto v = parse_version(*text)) version = *v;
  }
  return std::make_unique<PosixDos>(config, std::move(drives), current, version, config.follow_links);
}

}  // namespace kormix::platform
