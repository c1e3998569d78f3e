/*
 * Deletes files in two passes that meet only in filekill.lst: with an empty command tail the names
 * in Files.lst are tested and the deleted ones recorded, and with /D or /d that record is
 * replayed. One tail selects at most one pass, so the two take separate runs. Both share
 * listed_name as their line buffer and reuse channel 1, which each closes before it returns.
 */
#include "app/cleanup.h"

#include <cstdint>

#include "runtime/files/channels.h"
#include "runtime/files/delete_matching.h"
#include "runtime/files/text_lines.h"

namespace kormix::app {

using namespace kormix::runtime;

namespace {

StringDescriptor mode_switch;
StringDescriptor listed_name;

StringConstant kEmpty("");
StringConstant kFilesList("Files.lst");
StringConstant kKillList("filekill.lst");
StringConstant kSwitchUpper("/D");
StringConstant kSwitchLower("/d");

constexpr int16_t kNoRecordLength = -1;
constexpr uint16_t kReadLineFlags = 1;

// Minus one has every bit set, so the words combine with a bitwise or: for /d, 0 | -1 gives -1,
// which is not zero.
int16_t truth(bool b) { return b ? -1 : 0; }

// Passes the program's own call site on, so that a failing close reports the
// place of that close and not of this helper.
void close_channel(int16_t channel, CallSite site = CallSite::current()) {
  close_channels(std::span<const int16_t>(&channel, 1), site);
}

StringDescriptor* const kVariables[] = {&mode_switch, &listed_name};

}  // namespace

void cleanup_main() {
  assign_string(command_tail(), mode_switch);
  if (strings_equal(mode_switch, kEmpty)) run_empty_file_sweep();
  // Both comparisons are always made; the first result waits in a local word.
  int16_t is_upper = truth(strings_equal(mode_switch, kSwitchUpper));
  int16_t is_lower = truth(strings_equal(mode_switch, kSwitchLower));
  if ((is_upper | is_lower) != 0) run_recorded_deletion();
  end_program();
}

void run_empty_file_sweep() {
  open_channel(kFilesList, 1, kNoRecordLength, OpenMode::Input);
  open_channel(kKillList, 2, kNoRecordLength, OpenMode::Output);
  while (at_end_of_file(1) == 0) {
    read_line(1, kEmpty, kReadLineFlags, listed_name);
    open_channel(listed_name, 3, kNoRecordLength, OpenMode::Random);
    if (channel_length(3) == 0) {
      // Closed ahead of the delete, so this program's channel is off the file; number 3 is then
      // free for the next name.
      close_channel(3);
      delete_matching(listed_name);
      write_line(2, listed_name);
    } else {
      close_channel(3);
    }
  }
  close_channel(1);
  close_channel(2);
}

void run_recorded_deletion() {
  open_channel(kKillList, 1, kNoRecordLength, OpenMode::Input);
  while (at_end_of_file(1) == 0) {
    read_line(1, kEmpty, kReadLineFlags, listed_name);
    delete_matching(listed_name);
  }
  close_channel(1);
  delete_matching(kKillList);
}

const ModuleHeader& module_header() {
  static const ModuleHeader header{
      {'K', 'O', 'R', 'M', 'I', 'X', '1', ' '}, nullptr, kVariables, 1, [] { cleanup_main(); }};
  return header;
}

}  // namespace kormix::app
