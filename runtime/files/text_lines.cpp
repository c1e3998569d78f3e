#include "runtime/files/text_lines.h"

#include "runtime/support/run_errors.h"

namespace kormix::runtime {

FileChannel& select_channel(int16_t, Direction) { raise_error(error::kBadFileNameOrNumber); }
int read_byte(FileChannel&) { return kEndOfData; }
void unread_byte(FileChannel&) {}
void write_byte(FileChannel&, uint8_t) {}
void flush_buffer(FileChannel&) {}
int16_t at_end_of_file(int16_t, CallSite site) {
  ServiceEntry entry(site);
  return -1;
}
void read_line(int16_t, const StringDescriptor&, uint16_t, StringDescriptor&, CallSite site) {
  ServiceEntry entry(site);
  raise_error(error::kInputPastEndOfFile);
}
void write_line(int16_t, StringDescriptor&, CallSite site) { ServiceEntry entry(site); }

}  // namespace kormix::runtime
