#include "preview/preview.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "app/cleanup.h"
#include "dosrules/dos_names.h"
#include "dosrules/word_scan.h"
#include "platform/dos_devices.h"
#include "platform/dos_services.h"
#include "platform/posix_dos.h"
#include "preview/name_checks.h"
#include "runtime/program/program.h"

namespace kormix::preview {

namespace {

using platform::DosResult;
using platform::DosStatus;
using platform::Handle;
using platform::OverlayEvent;

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kEndOfText = 0x1A;
constexpr std::size_t kManyMatches = 20;

// Thrown by terminate_process, so that the preview reports after the run.
struct RunEnded {};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether a and b are the same letters in upper case; neither is copied.
bool same_upper(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// The views below point into the path they are given.
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view dir_name(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// find_first_of("?*") without a search of the set for every byte.
bool has_wildcard(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return c == '?' || c == '*'; });
}

// Whether any of the eight bytes of word is a separator, '\\' or '/'.
bool any_separator(uint64_t word) {
  return (dosrules::bytes_equal(word, '\\') | dosrules::bytes_equal(word, '/')) != 0;
}

// The last component of a DOS name as written: after the drive and the
// last separator. Every line asks it of its text and its name: the bytes
// are looked at from the end eight at a time until a word holds a separator.
std::string_view last_component(std::string_view name) {
  std::string_view rest = name.size() >= 2 && name[1] == ':' ? name.substr(2) : name;
  std::size_t cut = rest.size();
  for (; cut >= 8; cut -= 8) {
    if (any_separator(dosrules::load_word(rest.data() + cut - 8))) break;
  }
  while (cut > 0 && rest[cut - 1] != '\\' && rest[cut - 1] != '/') --cut;
  return rest.substr(cut);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether host is dos spelled in lower case: the name rule 2 finds.
bool lower_is(std::string_view host, std::string_view dos) {
  if (host.size() != dos.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != lower(dos[i])) return false;
  }
  return true;
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string count_of(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string bytes_of(uint64_t n) { return count_of(n, "byte", "bytes"); }


// The report the run prints: CR LF, the message, " in module ...".
std::string message_of(const std::string& output) {
  // The NO87 echo, a line of its own, may stand before the report.
  std::string text = output;
  if (auto at = text.find(" in module "); at != std::string::npos) {
    auto line = text.rfind('\n', at);
    if (line != std::string::npos) text.erase(0, line + 1);
  }
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.erase(text.begin());
  auto at = text.find(" in module ");
  if (at != std::string::npos) return text.substr(0, at);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// One line of the list as the program's line reading splits it: a CR ends
// it unless an LF came right before; an LF right after that CR belongs to
// the ending; 1Ah ends the data.
struct LineSpan {
  uint64_t start = 0;
  uint64_t text_end = 0;
  uint64_t next = 0;   // where the following line starts
  bool bare_cr = false;  // ended by a CR without an LF: the reader looks one byte on
};

// A host file that a block touched.
struct Touch {
  std::string path;
  uint64_t length = 0;
  bool opened = false;
  bool created = false;
  bool deleted = false;
  bool refused = false;  // its delete was refused
  bool read_only = false;
};

// The touches of a block. Emptied for each line, the entries keep their
// buffers, so that a line's paths are copied without an allocation each.
class Touches {
 public:
  const Touch* begin() const { return items_.data(); }
  const Touch* end() const { return items_.data() + size_; }
  Touch* begin() { return items_.data(); }
  Touch* end() { return items_.data() + size_; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // A new touch, its path kept from an earlier line's and for the caller to set.
  Touch& add() {
    if (size_ == items_.size()) {
      ++size_;
      return items_.emplace_back();
    }
    Touch& t = items_[size_++];
    std::string kept = std::move(t.path);
    t = Touch{};
    t.path = std::move(kept);
    return t;
  }

 private:
  std::vector<Touch> items_;
  std::size_t size_ = 0;
};

struct Working {
  Block block;
  Touches touches;
  std::string output;
  std::string last_path;  // the host entry the line's calls looked at last
  bool last_read_only = false;
  // The directory the line's calls read last: an answer of the layer's
  // directory index looks at no entry, only at its directory.
  std::string last_directory;
  // The last entry the calls met, when it is a directory.
  std::string last_directory_entry;
  // The last host refusal the calls met (a missing entry aside): what the
  // reason of a stop is told from.
  int failure = 0;
  OverlayEvent::Kind failure_kind = OverlayEvent::Kind::Look;
  std::string failure_path;
  std::string held_path;      // a file another process holds locked
  std::string last_name;      // the DOS name the calls named last
  std::string no_locks_path;  // a file whose file system takes no locks
  int no_locks_error = 0;
  bool ambiguous = false;     // the line's name resolves to more than one host file

  void reset(std::size_t number, std::string_view text) {
    block = Block{};
    block.number = number;
    block.text.assign(text);
    touches.clear();
    output.clear();
    last_path.clear();
    last_read_only = false;
    last_directory.clear();
    last_directory_entry.clear();
    failure = 0;
    failure_path.clear();
    held_path.clear();
    last_name.clear();
    no_locks_path.clear();
    no_locks_error = 0;
    ambiguous = false;
  }
};

class Recorder final : public platform::DosServicesWrapper, public platform::OverlayObserver {
 public:
  Recorder(platform::DosServices& target, platform::OverlayHostCalls& overlay, std::string start)
      : DosServicesWrapper(target), overlay_(overlay), start_(std::move(start)) {
    current_ = &before_;
  }

  Report finish(platform::DosServices& layer);
  // The size of filekill.lst as the layer finds it now; none when there is none.
  static std::optional<uint64_t> record_size(platform::DosServices& layer, std::vector<std::string>* notes);
  void set_old_record(std::optional<uint64_t> size) { old_record_ = size; }

  // The run's calls, watched.
  DosResult<Handle> open(const std::string& name, uint8_t access) override {
    note_name(name);
    Call call(*this, CallKind::Open);
    auto result = target().open(name, access);
    // The program's first open is of its list, whichever pass it runs.
    if (!first_open_seen_) {
      first_open_seen_ = true;
      mode_ = same_upper(last_component(name), "FILES.LST") ? Mode::Sweep : Mode::Recorded;
      if (result.ok()) list_handle_ = result.value;
    }
    return result;
  }
  DosResult<Handle> create(const std::string& name, uint8_t attribute) override {
    note_name(name);
    Call call(*this, CallKind::Create);
    return target().create(name, attribute);
  }
  DosStatus close(Handle handle) override {
    if (list_handle_ && handle == *list_handle_ && current_ != &after_) begin(after_);
    return target().close(handle);
  }
  DosResult<uint16_t> read(Handle handle, uint8_t* buffer, uint16_t count) override {
    if (list_handle_ && handle == *list_handle_) return read_list(buffer, count);
    return target().read(handle, buffer, count);
  }
  DosResult<uint16_t> write(Handle handle, const uint8_t* buffer, uint16_t count) override {
    if (is_console(handle)) {
      for (uint16_t i = 0; i < count; ++i) direct_console_output(buffer[i]);
      return DosResult<uint16_t>::success(count);
    }
    return target().write(handle, buffer, count);
  }
  DosResult<uint16_t> device_information(Handle handle) override {
    auto info = target().device_information(handle);
    // Standard handles as a redirected run has them: a file, so no key prompt.
    if (info.ok() && (handle == platform::kStandardInput || handle == platform::kStandardOutput)) {
      info.value = static_cast<uint16_t>(target().current_drive() & 0x3F);
    }
    return info;
  }
  DosStatus delete_file(const std::string& name) override {
    note_name(name);
    Call call(*this, CallKind::Delete);
    auto result = target().delete_file(name);
    if (!result.ok()) {
      // A delete refused before it looked the name up (a file kept open by
      // the search before it) concerns the search's find.
      if (!call_target_.empty()) {
        Touch& t = touch(call_target_, call_length_);
        t.refused = true;
        t.read_only = call_read_only_;
      } else if (!found_target_.empty()) {
        Touch& t = touch(found_target_, found_length_);
        t.refused = true;
        t.read_only = found_read_only_;
      }
    }
    return result;
  }
  DosResult<platform::FileIdentity> file_identity(const std::string& name) override {
    note_name(name);
    return target().file_identity(name);
  }
  DosStatus find_first(const std::string& name, uint8_t mask, platform::SearchArea& area) override {
    note_name(name);
    Call call(*this, CallKind::Find);
    found_target_.clear();
    return target().find_first(name, mask, area);
  }
  DosStatus find_next(platform::SearchArea& area) override {
    Call call(*this, CallKind::Find);
    found_target_.clear();
    return target().find_next(area);
  }
  void direct_console_output(uint8_t byte) override {
    output_.push_back(static_cast<char>(byte));
    current_->output.push_back(static_cast<char>(byte));
  }
  uint8_t flush_and_read_key() override { return kCr; }
  bool break_checking() override { return break_checking_; }
  void set_break_checking(bool on) override { break_checking_ = on; }
  [[noreturn]] void terminate_process(uint8_t) override { throw RunEnded{}; }

  void overlay_event(const OverlayEvent& event) override;
  bool wants_looks() const override { return call_ == CallKind::Delete || call_ == CallKind::Find; }

 private:
  enum class CallKind { Other, Open, Create, Delete, Find };
  class Call {
   public:
    Call(Recorder& r, CallKind kind) : r_(r), saved_(r.call_) {
      r_.call_ = kind;
      r_.call_target_.clear();
    }
    ~Call() { r_.call_ = saved_; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Recorder& r_;
    CallKind saved_;
  };

  bool is_console(Handle handle) {
    if (handle == platform::kStandardInput || handle == platform::kStandardOutput) return true;
    auto info = target().device_information(handle);
    return info.ok() && (info.value & platform::device_info::kCharDevice) &&
           (info.value & platform::device_info::kConsoleOutput);
  }

  void note_name(const std::string& name) {
    current_->last_name.assign(name);
    if (current_ != &before_ && current_ != &after_ && !current_->block.name) current_->block.name = name;
  }

  Touch& touch(std::string_view path, uint64_t length) {
    for (Touch& t : current_->touches) {
      if (t.path == path) return t;
    }
    Touch& t = current_->touches.add();
    t.path.assign(path);
    t.length = length;
    return t;
  }

  void begin(Working& next) {
    close_block();
    current_ = &next;
    shortfalls_at_start_ = overlay_.space_shortfalls();
  }
  void start_line(std::size_t index);
  void close_block();
  void warn(Working& w);
  std::optional<std::string> listed_cut(std::string_view text, std::string_view host_path, bool pattern) const;
  std::string reason_of(const Working& w);
  // The host names of a directory by DOS name, for the DOS names that more
  // than one host file bears; listed once and then kept up to date from the
  // run's own deletes.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  using DosNames = std::unordered_map<std::string, std::vector<std::string>, NameHash, std::equal_to<>>;
  const DosNames* names_in(std::string_view dir, Working& w);
  static bool gather_shared(const std::vector<std::string_view>& hosts, DosNames& names);
  void names_changed(std::string_view path, bool added);
  bool fill(uint64_t upto);
  // fill, without a call for the bytes already read: a line is parsed byte by byte.
  bool have(uint64_t upto) { return list_.size() >= upto || fill(upto); }
  bool parse_line(uint64_t start, LineSpan& span);
  DosResult<uint16_t> read_list(uint8_t* buffer, uint16_t count);
  std::string shown(std::string_view path) const;

  platform::OverlayHostCalls& overlay_;
  std::string start_;
  Mode mode_ = Mode::None;
  std::optional<Handle> list_handle_;
  bool first_open_seen_ = false;
  std::string found_target_;
  uint64_t found_length_ = 0;
  bool found_read_only_ = false;
  bool break_checking_ = true;
  std::string output_;
  std::vector<std::string> deleted_;  // as the report shows them

  CallKind call_ = CallKind::Other;
  std::string call_target_;
  uint64_t call_length_ = 0;
  bool call_read_only_ = false;

  Working before_;
  Working after_;
  Working line_;  // the line being run; its buffers serve the next line
  std::vector<Block> lines_;       // the lines run before it
  Working* current_ = nullptr;
  int shortfalls_at_start_ = 0;

  // The list as read so far, and what of it the program has been given.
  std::string list_;
  bool list_end_ = false;
  std::optional<uint16_t> list_error_;
  uint64_t delivered_ = 0;
  std::vector<LineSpan> spans_;
  bool spans_done_ = false;
  std::optional<std::size_t> pending_line_;
  std::size_t cr_ended_lines_ = 0;

  bool utf16_ = false;           // the list looks like a UTF-16 save
  bool no_locks_seen_ = false;   // a file system without locks was told of
  std::optional<uint64_t> old_record_;  // the size of filekill.lst before the run

  std::map<std::string, std::optional<DosNames>, std::less<>> names_;
  bool any_shared_names_ = false;  // whether a directory listed so far has a DOS name shared
};

const Recorder::DosNames* Recorder::names_in(std::string_view dir, Working& w) {
  Block& b = w.block;
  auto it = names_.find(dir);
  if (it == names_.end()) {
    platform::HostDirEntries entries;
    std::optional<DosNames> names;
    if (overlay_.list_directory(std::string(dir), entries) != 0) {
      b.warnings.push_back("could not list " + shown(dir) + " (" + std::strerror(errno) +
                           "): other host files of the same DOS name are not shown");
    } else {
      std::vector<std::string_view> hosts;
      hosts.reserve(entries.size() + w.touches.size());
      for (const auto e : entries) hosts.push_back(e.name);
      // The line's own deletions there were in the directory when it began.
      for (const Touch& t : w.touches) {
        if (t.deleted && !t.created && dir_name(t.path) == dir) hosts.push_back(base_name(t.path));
      }
      names.emplace();
      any_shared_names_ = gather_shared(hosts, *names) || any_shared_names_;
    }
    it = names_.emplace(std::string(dir), std::move(names)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Only the DOS names that more than one host file bears are kept: the run's
// creates never add one (it creates only a name nothing bears). Each DOS
// name is counted first in a table keyed by the name's own bytes, its host
// names gathered only where it is shared: in most directories no name is.
bool Recorder::gather_shared(const std::vector<std::string_view>& hosts, DosNames& names) {
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<dosrules::DosNameText> dos_of(hosts.size());
  std::vector<uint32_t> slot_of(hosts.size(), kNone);  // kNone: the host name has no DOS name
  struct Slot {
    uint32_t first = kNone;  // the first host of the DOS name
    uint32_t count = 0;
  };
  std::size_t capacity = 16;
  while (capacity < 2 * hosts.size()) capacity *= 2;
  std::vector<Slot> slots(capacity);
  const std::size_t mask = capacity - 1;
  bool any_shared = false;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!dosrules::dos_name_into(hosts[i], dos_of[i])) continue;
    const std::string_view dos = dos_of[i].view();
    std::size_t s = std::hash<std::string_view>()(dos) & mask;
    while (slots[s].first != kNone && dos_of[slots[s].first].view() != dos) s = (s + 1) & mask;
    if (slots[s].first == kNone) slots[s].first = static_cast<uint32_t>(i);
    slot_of[i] = static_cast<uint32_t>(s);
    if (++slots[s].count > 1) any_shared = true;
  }
  for (std::size_t i = 0; any_shared && i < hosts.size(); ++i) {
    if (slot_of[i] != kNone && slots[slot_of[i]].count > 1) names[std::string(dos_of[i].view())].emplace_back(hosts[i]);
  }
  return any_shared;
}

void Recorder::names_changed(std::string_view path, bool added) {
  if (!any_shared_names_) return;
  auto it = names_.find(dir_name(path));
  if (it == names_.end() || !it->second || it->second->empty()) return;
  const std::string_view host = base_name(path);
  auto dos = dosrules::dos_name_of(host);
  if (!dos) return;
  auto shared = it->second->find(*dos);
  if (shared == it->second->end()) return;
  auto& hosts = shared->second;
  if (added) {
    hosts.emplace_back(host);
  } else {
    hosts.erase(std::remove(hosts.begin(), hosts.end(), host), hosts.end());
  }
}

void Recorder::overlay_event(const OverlayEvent& event) {
  if (event.kind == OverlayEvent::Kind::Lock) {
    if (event.error == EAGAIN) {
      current_->held_path.assign(event.path);
    } else if ((event.error == EOPNOTSUPP || event.error == ENOSYS) && !no_locks_seen_) {
      // The file system answers so for every file: once is enough.
      no_locks_seen_ = true;
      current_->no_locks_path.assign(event.path);
      current_->no_locks_error = event.error;
    }
    return;
  }
  if (!event.ok && event.error != ENOENT && call_ != CallKind::Other) {
    current_->failure = event.error;
    current_->failure_kind = event.kind;
    current_->failure_path.assign(event.path);
  }
  if (event.ok && event.kind == OverlayEvent::Kind::Unlink) {
    deleted_.push_back(shown(event.path));
    names_changed(event.path, false);
  }
  if (event.ok && event.kind == OverlayEvent::Kind::Create) names_changed(event.path, true);
  if (event.kind == OverlayEvent::Kind::DirectoryLook) {
    if (call_ != CallKind::Other && current_->touches.empty()) current_->last_directory.assign(event.path);
    return;
  }
  if (call_ != CallKind::Other && current_->touches.empty()) {
    if (event.directory) {
      current_->last_directory_entry.assign(event.path);
    } else {
      current_->last_directory_entry.clear();
    }
  }
  if (event.directory) return;
  if (call_ == CallKind::Other) {
    if (event.ok && event.kind == OverlayEvent::Kind::Unlink) touch(event.path, event.length).deleted = true;
    return;
  }
  // A line's touches are never taken back: once it has one, where it looked
  // last is not asked.
  if (current_->touches.empty()) {
    current_->last_path.assign(event.path);
    current_->last_read_only = event.read_only;
  }
  if (!event.ok) return;
  switch (event.kind) {
    case OverlayEvent::Kind::Create: {
      Touch& t = touch(event.path, 0);
      t.created = true;
      t.opened = true;
      break;
    }
    case OverlayEvent::Kind::Unlink: {
      Touch& t = touch(event.path, event.length);
      t.deleted = true;
      break;
    }
    case OverlayEvent::Kind::Open:
      if (call_ == CallKind::Open || call_ == CallKind::Create) {
        Touch& t = touch(event.path, event.length);
        if (!t.opened) t.length = event.length;
        t.opened = true;
        t.read_only = event.read_only;
      }
      [[fallthrough]];
    case OverlayEvent::Kind::Look:
      if (call_ == CallKind::Delete) {
        call_target_.assign(event.path);
        call_length_ = event.length;
        call_read_only_ = event.read_only;
      } else if (call_ == CallKind::Find) {
        found_target_.assign(event.path);
        found_length_ = event.length;
        found_read_only_ = event.read_only;
      }
      break;
    case OverlayEvent::Kind::DirectoryLook:
    case OverlayEvent::Kind::Lock:
      break;
  }
}

std::string Recorder::shown(std::string_view path) const {
  if (path.size() > start_.size() && path.compare(0, start_.size(), start_) == 0 && path[start_.size()] == '/') {
    return std::string(path.substr(start_.size() + 1));
  }
  if (start_ == "/" && path.size() > 1 && path[0] == '/') return std::string(path.substr(1));
  return std::string(path);
}

bool Recorder::fill(uint64_t upto) {
  while (list_.size() < upto && !list_end_ && !list_error_) {
    uint8_t buffer[512];
    auto got = target().read(*list_handle_, buffer, sizeof buffer);
    if (!got.ok()) {
      list_error_ = got.error;
      break;
    }
    if (got.value == 0) {
      list_end_ = true;
      break;
    }
    list_.append(reinterpret_cast<const char*>(buffer), got.value);
  }
  return list_.size() >= upto;
}

bool Recorder::parse_line(uint64_t start, LineSpan& span) {
  if (!fill(start + 1)) return false;
  if (static_cast<uint8_t>(list_[start]) == kEndOfText) return false;
  span.start = start;
  bool after_lf = false;
  uint64_t i = start;
  for (;;) {
    if (!have(i + 1)) {
      span.text_end = span.next = i;
      return true;
    }
    // The bytes read so far are looked at without asking for more.
    for (const uint64_t read = list_.size(); i < read; ++i) {
      const uint8_t byte = static_cast<uint8_t>(list_[i]);
      if (byte == kEndOfText) {
        span.text_end = span.next = i;
        return true;
      }
      if (byte == kCr && !after_lf) {
        span.text_end = i;
        if (have(i + 2) && static_cast<uint8_t>(list_[i + 1]) == kLf) {
          span.next = i + 2;
        } else {
          span.next = i + 1;
          span.bare_cr = true;
        }
        return true;
      }
      if (byte == kLf) {
        after_lf = true;
      } else if (byte != 0) {
        after_lf = false;
      }
    }
  }
}

// Hands the program the list one line at a time, so that every line's
// effects fall between the reads that start it and the next one. Bytes are
// read from the layer in blocks as the program would read them; only the
// hand-over is cut at line ends.
DosResult<uint16_t> Recorder::read_list(uint8_t* buffer, uint16_t count) {
  if (pending_line_) {
    start_line(*pending_line_);
    pending_line_.reset();
  }
  if (count == 0) return DosResult<uint16_t>::success(0);
  const uint64_t p = delivered_;
  while (!spans_done_ && (spans_.empty() || spans_.back().next <= p)) {
    LineSpan span;
    if (!parse_line(spans_.empty() ? 0 : spans_.back().next, span)) {
      spans_done_ = true;
      break;
    }
    spans_.push_back(span);
    if (span.next > span.text_end) ++cr_ended_lines_;
    // A line ended by the end of the data is the last one.
    if (span.next == span.text_end) spans_done_ = true;
  }
  uint64_t limit = 0;
  // The spans are in order: the one holding p is the last that starts at or
  // before it, mostly the one just parsed, as the program reads forward.
  auto at = spans_.end();
  if (!spans_.empty() && spans_.back().start <= p) {
    at = std::prev(spans_.end());
  } else {
    at = std::upper_bound(spans_.begin(), spans_.end(), p,
                          [](uint64_t offset, const LineSpan& s) { return offset < s.start; });
    at = at == spans_.begin() ? spans_.end() : std::prev(at);
  }
  if (at != spans_.end() && p >= at->next) at = spans_.end();
  if (at != spans_.end()) {
    const std::size_t index = static_cast<std::size_t>(at - spans_.begin());
    if (p == at->start && index > 0 && spans_[index - 1].bare_cr) {
      // The look one byte past a bare CR, inside the previous line's read.
      limit = 1;
      pending_line_ = index;
    } else {
      if (p == at->start) start_line(index);
      limit = at->next - p;
    }
  } else {
    if (!fill(p + 1) && list_error_) {
      // A failed read of the list reaches the program where its bytes end.
      uint16_t code = *list_error_;
      list_error_.reset();
      return DosResult<uint16_t>::failure(code);
    }
    limit = list_.size() > p ? list_.size() - p : 0;
  }
  limit = std::min<uint64_t>(limit, count);
  if (!fill(p + limit)) limit = list_.size() > p ? list_.size() - p : 0;
  std::memcpy(buffer, list_.data() + p, static_cast<std::size_t>(limit));
  delivered_ += limit;
  return DosResult<uint16_t>::success(static_cast<uint16_t>(limit));
}

void Recorder::start_line(std::size_t index) {
  close_block();
  if (index == 0) utf16_ = looks_utf16(list_);
  const LineSpan& span = spans_[index];
  line_.reset(index + 1, std::string_view(list_).substr(span.start, span.text_end - span.start));
  begin(line_);
}

void Recorder::warn(Working& w) {
  Block& b = w.block;
  if (b.number == 1 && utf16_) {
    b.warnings.push_back(std::string("the list is saved as UTF-16 (a Windows \"Unicode\" save)") +
                         (b.text.size() >= 2 && (b.text[0] == '\xFF' || b.text[0] == '\xFE')
                              ? ", and its byte-order mark is part of the first name"
                              : "") +
                         ": kormix reads bytes, drops its NUL bytes and splits its CR NUL LF NUL line ends, so no "
                         "name is the one meant; save it as ANSI");
  } else if (b.number == 1 && b.text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    b.warnings.push_back("the list starts with a UTF-8 byte-order mark: it is part of the first name");
  }
  if (b.number > 0 && !utf16_ && b.text.find('\n') != std::string::npos) {
    // Its own CR ending, or one of an earlier line, makes the list mixed.
    const LineSpan& own = spans_[b.number - 1];
    const bool any_cr = own.next > own.text_end || cr_ended_lines_ > (own.next > own.text_end ? 1u : 0u);
    b.warnings.push_back(any_cr ? "the list has mixed line ends: the LF-ended lines here are read as one name"
                                : "the list has LF-only line ends: its lines are read as one name");
  }
  if (b.number > 0 && mode_ == Mode::Recorded) {
    const LineSpan& own = spans_[b.number - 1];
    if (own.next == own.text_end && own.text_end == list_.size()) {
      b.warnings.push_back("the last line of filekill.lst has no line end: a record cut short by an interrupted "
                           "sweep looks like this, and its front may name another file");
    }
  }
  const bool pattern = b.name && has_wildcard(last_component(*b.name));
  auto others_named = [&](std::string_view dir, std::string_view dos, std::string_view except) {
    std::vector<std::string> others;
    const DosNames* names = names_in(dir, w);
    if (names == nullptr || names->empty()) return others;
    auto it = names->find(dos);
    if (it == names->end() || (it->second.size() == 1 && it->second.front() == except)) return others;
    for (const auto& host : it->second) {
      if (host != except) others.push_back(host);
    }
    std::sort(others.begin(), others.end());
    return others;
  };
  const std::string_view written = last_component(b.text);
  const bool any_cut = b.number > 0 && has_cut_component(b.text);
  bool cut_told = false;
  for (const Touch& t : w.touches) {
    if (b.number == 0) break;
    const std::string_view host = base_name(t.path);
    dosrules::DosNameText dos_text;
    if (!dosrules::dos_name_into(host, dos_text)) continue;
    const std::string_view dos = dos_text.view();
    if (!t.created) {
      // Rules 1 and 2 find the spellings a user expects; rule 3 finds
      // another case, or a long host name by its cut form.
      if (host != dos && !lower_is(host, dos)) {
        if (!same_upper(host, dos)) {
          if (!same_upper(host, trim_blanks(written))) {
            b.warnings.push_back("long host name cut to 8.3: " + shown(t.path) + " is " + std::string(dos));
          }
        } else if (!pattern) {
          std::string low(dos);
          for (char& c : low) c = lower(c);
          b.warnings.push_back("found in another case: " + shown(t.path) + " (neither " + std::string(dos) + " nor " +
                               low + " exists)");
        }
      }
      if (!cut_told && any_cut) {
        if (auto cut = listed_cut(b.text, t.path, pattern)) {
          b.warnings.push_back(*cut);
          cut_told = true;
        }
      }
    }
    if (t.deleted && !t.created && t.length > 0 && mode_ == Mode::Recorded) {
      b.warnings.push_back(shown(t.path) + " holds " + bytes_of(t.length) + ": /D deletes it all the same");
    }
    const std::string_view directory = dir_name(t.path);
    auto others = others_named(directory, dos, host);
    if (!others.empty()) {
      std::string text = "ambiguous: " + std::string(dos) + " is also the DOS name of";
      for (const auto& o : others) text += " " + shown(std::string(directory) + "/" + o);
      b.warnings.push_back(text);
    }
  }
  if (b.number > 0 && w.touches.empty() && b.name && !pattern &&
      (!w.last_path.empty() || !w.last_directory.empty())) {
    const std::string directory(!w.last_path.empty() ? dir_name(w.last_path) : std::string_view(w.last_directory));
    const std::string_view dos_text = last_component(*b.name);
    auto others = others_named(directory, dos_text, "");
    if (others.size() > 1) {
      std::string text = "ambiguous: " + std::string(dos_text) + " is the DOS name of";
      for (const auto& o : others) text += " " + shown(directory + "/" + o);
      b.warnings.push_back(text);
      w.ambiguous = true;
    }
  }
  if (pattern) {
    std::size_t matched = static_cast<std::size_t>(
        std::count_if(w.touches.begin(), w.touches.end(), [](const Touch& t) { return t.deleted || t.refused; }));
    if (matched > kManyMatches) {
      b.warnings.push_back("the pattern matches " + std::to_string(matched) + " files");
    }
  }
  if (!w.no_locks_path.empty()) {
    b.warnings.push_back("the file system of " + shown(w.no_locks_path) + " takes no locks (" +
                         (w.no_locks_error == ENOSYS ? "ENOSYS" : "EOPNOTSUPP") +
                         "): there no kormix is kept from a file another one is writing, and a file another "
                         "program holds open is deleted all the same");
  }
  if (overlay_.space_shortfalls() > shortfalls_at_start_) {
    const auto shortfall = overlay_.last_shortfall();
    b.warnings.push_back("filekill.lst might not fit in the free space: the run writes " + bytes_of(shortfall.needed) +
                         " where " + bytes_of(shortfall.free) +
                         " are free, and a real run may stop there with \"Disk full\"; the preview assumes it fits");
  }
}

// The warning for a listed name, or one of its directories, that the cut
// to 8.3 turns into the name of another host entry than the one written:
// the components of the line and of the host path are paired from the end.
std::optional<std::string> Recorder::listed_cut(std::string_view text, std::string_view host_path, bool pattern) const {
  std::string_view rest = text.size() >= 2 && text[1] == ':' ? text.substr(2) : text;
  const auto written = components_of(rest);
  const auto host = components_of(host_path);
  for (std::size_t i = written.size(), j = host.size(); i > 0 && j > 0; --i, --j) {
    const std::string_view component = written[i - 1];
    const std::string_view entry = host[j - 1];
    if (component.empty() || component == "." || component == "..") break;
    const CutComponent cut = cut_to_8_3(component);
    if (!cut.cut) continue;
    const bool last = i == written.size();
    const bool as_written = last && pattern ? glob_matches(trim_blanks(component), entry)
                                            : same_upper(trim_blanks(component), entry);
    if (as_written) continue;
    std::string entry_path(host_path.substr(0, static_cast<std::size_t>(entry.data() - host_path.data()) + entry.size()));
    return "the listed name is cut to 8.3: " + std::string(component) + " is " + cut.text + ", which names " +
           (last && pattern ? "the host file " + shown(host_path) : shown(entry_path));
  }
  return std::nullopt;
}

// Why the run stops at a block, in words, told from its message and what
// its calls met.
std::string Recorder::reason_of(const Working& w) {
  const Block& b = w.block;
  const std::string message = b.message.value_or("");
  // Before the first line and after the last, the run's calls name the lists.
  const bool list_time = b.number == 0;
  const std::string_view name = b.name ? std::string_view(*b.name) : list_time ? std::string_view(w.last_name) : b.text;
  const std::string list_name = list_time ? lower_case(last_component(name)) : std::string();
  const std::string_view text = list_time ? std::string_view(list_name) : std::string_view(b.text);
  const std::string_view last = last_component(name);
  auto host_said = [&](std::string_view what) {
    return std::string(what) + " " + shown(w.failure_path) + " (" + std::strerror(w.failure) + ")";
  };
  // The entry's attributes as DOS finds it, every kind included; the run
  // has ended, so the search changes nothing of it.
  auto attributes = [&]() -> std::optional<uint8_t> {
    if (name.empty() || has_wildcard(last)) return std::nullopt;
    platform::SearchArea area;
    namespace attr = platform::attribute;
    if (!target().find_first(std::string(name), attr::kHidden | attr::kSystem | attr::kDirectory, area).ok()) {
      return std::nullopt;
    }
    return area.attribute;
  };
  auto drive_unmapped = [&]() -> std::optional<char> {
    if (text.size() < 2 || text[1] != ':') return std::nullopt;
    const char letter = upper(text[0]);
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    if (target().current_directory(static_cast<uint8_t>(letter - 'A' + 1)).ok()) return std::nullopt;
    return letter;
  };
  if (message == "File not found") {
    if (list_time && &w == &before_) {
      return mode_ == Mode::Sweep ? "there is no Files.lst in " + shown(start_) + " (or it is hidden or system)"
                                  : "there is no filekill.lst in " + shown(start_) + ": nothing is recorded";
    }
    if (text.empty()) return "an empty line names the current directory itself, which matches no file";
    if (trim_blanks(text).empty() || last.starts_with(' ') || text.starts_with(' ')) {
      return "the name begins with a blank, and a name that begins with a blank names nothing on DOS";
    }
    if (auto found = attributes(); found && (*found & platform::attribute::kDirectory)) {
      return std::string(text) + " is a directory, which /D never matches";
    }
    if (mode_ == Mode::Recorded) {
      return "no ordinary file matches " + std::string(text) +
             " (right after a sweep this is the normal answer: the sweep deleted what it recorded)";
    }
    if (auto found = attributes(); found && (*found & platform::attribute::kDirectory)) {
      return std::string(text) + " is a directory";
    } else if (found && (*found & (platform::attribute::kHidden | platform::attribute::kSystem))) {
      return std::string(text) + " is a hidden or system file, which DOS does not find for deleting";
    }
    return "no ordinary file of this name is found";
  }
  if (message == "Bad file name or number") return "an empty line is no name (a second CR LF at the end of a list makes one)";
  if (message == "Bad file name") {
    // The line as the program has it: its reading drops NUL bytes.
    std::string read(text);
    read.erase(std::remove(read.begin(), read.end(), '\0'), read.end());
    std::size_t directory = 0;
    if (!(text.size() >= 2 && text[1] == ':')) {
      auto current = target().current_directory(0);
      if (current.ok()) directory = current.value.size();
    }
    const std::string rule =
        broken_name_rule(read, directory,
                         utf16_ ? ": the list is UTF-16, and kormix splits its CR NUL LF NUL line ends"
                                : ": the list's lines end in LF, and such lines are read as one name");
    if (!rule.empty()) return rule;
    if (has_wildcard(last_component(text)) && mode_ == Mode::Sweep) {
      return "the sweep opens each name: a wildcard (* or ?) is no name there; patterns belong in filekill.lst";
    }
    if (!text.empty() && text.back() == ':') {
      return mode_ == Mode::Sweep ? "the device " + std::string(text) + " opens, but cannot be deleted"
                                  : std::string(text) + " is a device, which /D cannot delete";
    }
    return "the name rules refuse this name";
  }
  if (message == "Path not found") {
    if (auto letter = drive_unmapped()) return std::string("the drive ") + *letter + ": is no drive (KORMIX_DRIVES maps none)";
    std::string_view rest = text.size() >= 2 && text[1] == ':' ? text.substr(2) : text;
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) {
      return "a name that begins with " + std::string(1, rest[0]) +
             " is taken from the root of the drive (the start directory), not as a host path, and a directory of "
             "it does not exist there";
    }
    if (w.failure != 0) return host_said("a directory of the path cannot be used:");
    return "a directory of the path does not exist (or is a file)";
  }
  if (message == "Device unavailable") {
    if (auto letter = drive_unmapped()) return std::string("the drive ") + *letter + ": is no drive (KORMIX_DRIVES maps none)";
    return "the device " + std::string(text) + " is not available";
  }
  if (message == "Path/File access error") {
    if (w.ambiguous) return "more than one host file has this DOS name, and kormix never guesses (see the warning)";
    if (platform::reserved_device(last)) {
      return std::string(last) + " is a device: the sweep finds its length 0, and the device cannot be deleted";
    }
    if (w.failure == EXDEV) return host_said("a symbolic link on the way leads out of the drive:");
    if (w.failure == ELOOP) return host_said("a symbolic link on the way loops, or is not followed:");
    if (w.failure == EACCES || w.failure == EPERM) {
      switch (w.failure_kind) {
        case OverlayEvent::Kind::Unlink:
          return host_said("its directory may not be written, so the host refuses to delete");
        case OverlayEvent::Kind::Create:
          return host_said("its directory may not be written, so the host refuses to create");
        default:
          return host_said("the host refuses access to");
      }
    }
    for (const Touch& t : w.touches) {
      if (t.read_only && !t.deleted) return shown(t.path) + " is read-only (its owner write bit is clear)";
    }
    if (w.touches.empty() && w.last_read_only && !w.last_path.empty()) {
      return shown(w.last_path) + " is read-only (its owner write bit is clear)";
    }
    if (!w.last_directory_entry.empty()) return shown(w.last_directory_entry) + " is a directory";
    if (auto found = attributes(); found && (*found & platform::attribute::kDirectory)) {
      return std::string(text) + " is a directory";
    } else if (found && (*found & platform::attribute::kReadOnly)) {
      return std::string(text) + " is read-only (its owner write bit is clear)";
    }
    if (w.failure != 0) return host_said("the host refuses access to");
    return "DOS refuses access to the file (a read-only file, a directory, a device, a refused link or a hard link)";
  }
  if (message == "Permission denied") {
    if (!w.held_path.empty()) {
      return "another process holds " + shown(w.held_path) +
             " with a lock: another kormix, or a program that locks files, has it open";
    }
    if (w.failure == EROFS) return host_said("the file system is read-only:");
    return "another process holds the file with a lock, or the file system is read-only";
  }
  if (message == "File already open") {
    return "filekill.lst is open on a channel of the run (the record of the sweep, the list of /D), so it cannot be "
           "deleted";
  }
  if (message == "Bad file mode") return "the device " + std::string(text) + " cannot be opened in random mode";
  if (message == "Illegal function call") {
    if (b.text.size() > 32767) return "the line is longer than 32,767 bytes";
    return "the device " + std::string(text) + " has no length";
  }
  if (message == "Disk full") return "no room is left for filekill.lst on its file system";
  if (message == "Too many files") return "no room for a new directory entry, or no file handle left";
  if (message == "Out of memory" || message == "Out of string space") return "the run's memory ran out";
  if (message.starts_with("Requires DOS")) {
    return "the DOS version the layer reports (KORMIX_DOS_VERSION) is below 2.10, so the program does not start";
  }
  if (w.failure != 0) return host_said("the host failed on");
  return "the run ends with this report";
}

void Recorder::close_block() {
  if (current_ == nullptr) return;
  Working& w = *current_;
  warn(w);
  Block& b = w.block;
  // The run stops where it prints its report; the NO87 echo at its start
  // is output, not a stop.
  const bool stopped = w.output.find(" in module ") != std::string::npos ||
                       w.output.find("Requires DOS") != std::string::npos;
  bool any_deleted = false;
  bool any_created = false;
  bool any_opened = false;
  b.matches.reserve(w.touches.size());
  for (const Touch& t : w.touches) {
    Match& m = b.matches.emplace_back();
    m.host = shown(t.path);
    m.length = t.length;
    if (t.deleted) {
      m.action = t.created ? Action::CreateDelete : Action::Delete;
      any_deleted = true;
      any_created = any_created || t.created;
    } else if (t.refused || stopped) {
      // The run stops at this line: what it reached there is where it stopped.
      m.action = Action::Stop;
    } else {
      m.action = Action::Keep;
      any_opened = true;
    }
  }
  if (stopped) {
    b.action = Action::Stop;
    b.message = message_of(w.output);
    b.reason = reason_of(w);
  } else if (any_deleted) {
    b.action = any_created ? Action::CreateDelete : Action::Delete;
  } else if (any_opened) {
    b.action = Action::Keep;
  } else {
    b.action = Action::None;
  }
  // A finished line keeps only its block.
  if (current_ == &line_) lines_.push_back(std::move(b));
  current_ = nullptr;
}

std::optional<uint64_t> Recorder::record_size(platform::DosServices& layer, std::vector<std::string>* notes) {
  auto opened = layer.open("FILEKILL.LST", 0);
  if (!opened.ok()) {
    if (opened.error != platform::dos_error::kFileNotFound && notes != nullptr) {
      notes->push_back("filekill.lst could not be opened to measure it (DOS error " + std::to_string(opened.error) +
                       ")");
    }
    return std::nullopt;
  }
  std::optional<uint64_t> size;
  auto end = layer.seek(opened.value, 0, platform::SeekMethod::FromEnd);
  if (end.ok()) {
    size = end.value;
  } else if (notes != nullptr) {
    notes->push_back("the size of filekill.lst could not be read (DOS error " + std::to_string(end.error) + ")");
  }
  layer.close(opened.value);
  return size;
}

Report Recorder::finish(platform::DosServices& layer) {
  // What the reasons ask of the layer after the run is no event of it.
  overlay_.set_observer(nullptr);
  close_block();
  Report report;
  report.mode = mode_;
  report.start_directory = start_;
  auto shows = [](const Working& w) { return w.block.reason || !w.block.warnings.empty(); };
  if (shows(before_)) report.before = before_.block;
  report.lines = std::move(lines_);
  if (!after_.block.matches.empty() || shows(after_)) report.after = after_.block;
  report.deleted = std::move(deleted_);
  report.output = output_;
  // The record's size afterwards, found by its DOS name as the run finds it.
  report.record_bytes = record_size(layer, &report.notes);
  Block* stopped = nullptr;
  Stop::Where where = Stop::Where::Line;
  if (report.before && report.before->reason) {
    stopped = &*report.before;
    where = Stop::Where::Before;
  } else if (!report.lines.empty() && report.lines.back().reason) {
    stopped = &report.lines.back();
  } else if (report.after && report.after->reason) {
    stopped = &*report.after;
    where = Stop::Where::After;
  }
  if (stopped != nullptr) {
    if (mode_ == Mode::Sweep && old_record_ && *old_record_ > 0 && report.record_bytes == uint64_t{0}) {
      stopped->warnings.push_back("the old filekill.lst (" + bytes_of(*old_record_) +
                                  ") is cut to 0 bytes all the same: its record is lost");
    }
    report.stop = Stop{where, stopped->number, stopped->message.value_or(""), *stopped->reason};
  }
  return report;
}

}  // namespace

std::optional<Report> run_preview(const PreviewConfig& config, std::string& error) {
  std::unique_ptr<platform::OverlayHostCalls> made_overlay =
      platform::new_overlay_host_calls(config.real ? *config.real : platform::posix_host_calls());
  platform::OverlayHostCalls& overlay = *made_overlay;
  if (config.free_space) overlay.set_free_space(config.free_space);
  platform::PosixDosConfig layer_config;
  layer_config.start_directory = config.start_directory;
  layer_config.arguments = config.arguments;
  layer_config.environment = config.environment;
  layer_config.host_calls = &overlay;
  std::unique_ptr<platform::DosServices> layer = platform::make_posix_dos(layer_config, error);
  if (!layer) return std::nullopt;
  std::string start;
  if (overlay.canonical_path(config.start_directory.empty() ? "." : config.start_directory.c_str(), start) != 0) {
    start = config.start_directory;
  }
  Recorder recorder(*layer, overlay, start);
  // The old record, measured before the run, tells whether a stopped sweep
  // cuts one; what keeps it from being measured is a note of the report.
  std::vector<std::string> early_notes;
  recorder.set_old_record(Recorder::record_size(*layer, &early_notes));
  overlay.set_observer(&recorder);
  runtime::RunTimeOptions options;
  options.pause_rounds = 0;
  try {
    runtime::start_program(recorder, app::module_header(), options);
  } catch (const RunEnded&) {
  }
  Report report = recorder.finish(*layer);
  report.notes.insert(report.notes.begin(), early_notes.begin(), early_notes.end());
  report.warnings = config.warnings;
  for (const std::string& argument : config.arguments) {
    if (!report.tail.empty()) report.tail += ' ';
    report.tail += argument;
  }
  report.interrupted_by = layer->pending_termination();
  if (report.interrupted_by != 0) {
    report.notes.push_back("the preview was stopped by signal " + std::to_string(report.interrupted_by) +
                           " and shows the run only up to there");
  }
  layer.reset();
  return report;
}

}  // namespace kormix::preview
