// Text lines on channels: end of file, reading, writing, buffering.
#pragma once

#include <cstdint>

#include "runtime/files/channels.h"

namespace kormix::runtime {

enum class Direction { Input, Output };

FileChannel& select_channel(int16_t channel, Direction direction);
int read_byte(FileChannel& channel);  // a byte, or kEndOfData
void unread_byte(FileChannel& channel);
void write_byte(FileChannel& channel, uint8_t byte);
void flush_buffer(FileChannel& channel);

// -1 when no data remain, else 0. Also where a pending SIGTERM/SIGHUP ends the run.
int16_t at_end_of_file(int16_t channel, CallSite site = CallSite::current());
void read_line(int16_t channel, const StringDescriptor& prompt, uint16_t flags, StringDescriptor& destination,
               CallSite site = CallSite::current());
void write_line(int16_t channel, StringDescriptor& text, CallSite site = CallSite::current());

}  // namespace kormix::runtime
