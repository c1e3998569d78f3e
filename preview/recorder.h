// The preview's view of a run: a wrapper of the layer the program calls
// and the observer of the overlay below it. It sees each call of the run
// and each host entry those calls touch, gives the program its list a line
// at a time (ListLines), and keeps what it learns in the block of the line
// being run (Working) until the block is settled (report_assembly.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/overlay_host_calls.h"
#include "platform/dos_services.h"
#include "preview/line_record.h"
#include "preview/list_lines.h"
#include "preview/run_report.h"
#include "preview/shared_names.h"
#include "runtime/support/run_time.h"

namespace kormix::preview {

class Recorder final : public platform::DosServicesWrapper,
                       public platform::OverlayObserver,
                       public runtime::ReportObserver {
 public:
  // Thrown by terminate_process, so that the preview reports after the run.
  struct RunEnded {};

  Recorder(platform::DosServices& target, platform::OverlayHostCalls& overlay, std::string start);

  // The size of filekill.lst before the run, which tells whether a stopped
  // sweep cuts one.
  void set_old_record(std::optional<uint64_t> size) { old_record_ = size; }
  // The run-time's report of an error, about to be printed: the block's
  // message is the catalogue's text of its number.
  void error_reported(uint16_t number) override {
    if (!current_->error_number) current_->error_number = number;
  }
  // The report, once the run has ended; layer measures the record afterwards.
  Report finish(platform::DosServices& layer);

  // The run's calls, watched.
  platform::DosResult<platform::Handle> open(const std::string& name, uint8_t access) override;
  platform::DosResult<platform::Handle> create(const std::string& name, uint8_t attribute) override;
  platform::DosStatus close(platform::Handle handle) override;
  platform::DosResult<uint16_t> read(platform::Handle handle, uint8_t* buffer, uint16_t count) override;
  platform::DosResult<uint16_t> write(platform::Handle handle, const uint8_t* buffer, uint16_t count) override;
  platform::DosResult<uint16_t> device_information(platform::Handle handle) override;
  platform::DosStatus delete_file(const std::string& name) override;
  platform::DosResult<platform::FileIdentity> file_identity(const std::string& name) override;
  platform::DosStatus find_first(const std::string& name, uint8_t mask, platform::SearchArea& area) override;
  platform::DosStatus find_next(platform::SearchArea& area) override;
  void direct_console_output(uint8_t byte) override {
    output_.push_back(static_cast<char>(byte));
    current_->output.push_back(static_cast<char>(byte));
  }
  uint8_t flush_and_read_key() override { return 0x0D; }
  bool break_checking() override { return break_checking_; }
  void set_break_checking(bool on) override { break_checking_ = on; }
  [[noreturn]] void terminate_process(uint8_t) override;

  void overlay_event(const platform::OverlayEvent& event) override;
  bool wants_looks() const override { return call_ == CallKind::Delete || call_ == CallKind::Find; }

 private:
  enum class CallKind { Other, Open, Create, Delete, Find };
  // The kind of the run's call in progress, for the overlay's events it causes.
  class Call {
   public:
    Call(Recorder& r, CallKind kind) : r_(r), saved_(r.call_) {
      r_.call_ = kind;
      r_.call_target_.path.clear();
    }
    ~Call() { r_.call_ = saved_; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Recorder& r_;
    CallKind saved_;
  };
  // The host entry a call looked up last, with its length and mode.
  struct Target {
    std::string path;
    uint64_t length = 0;
    bool read_only = false;
    void assign(const platform::OverlayEvent& event);
  };

  bool is_console(platform::Handle handle);
  void note_name(const std::string& name);
  Touch& touch(std::string_view path, uint64_t length);
  void note_look(const platform::OverlayEvent& event);
  void begin(Working& next);
  void start_line(std::size_t index);
  void close_block();
  std::string shown(std::string_view path) const { return shown_path(start_, path); }

  platform::OverlayHostCalls& overlay_;
  std::string start_;
  Mode mode_ = Mode::None;
  std::optional<platform::Handle> list_handle_;
  std::optional<ListLines> list_;
  bool first_open_seen_ = false;
  bool break_checking_ = true;
  std::string output_;
  std::vector<std::string> deleted_;  // as the report shows them

  CallKind call_ = CallKind::Other;
  Target call_target_;   // what the delete in progress looked up
  Target found_target_;  // what the search in progress found

  Working before_;
  Working after_;
  Working line_;  // the line being run; its buffers serve the next line
  std::vector<Block> lines_;  // the lines run before it
  Working* current_ = nullptr;
  int shortfalls_at_start_ = 0;

  bool utf16_ = false;          // the list looks like a UTF-16 save
  bool no_locks_seen_ = false;  // a file system without locks was told of
  std::optional<uint64_t> old_record_;
  SharedNames names_;
};

}  // namespace kormix::preview
