// Text lines on channels: end of file, reading, writing, buffering.
#pragma once

#include <cstdint>

#include "runtime/files/channels.h"

namespace kormix::runtime {

enum class Direction { Input, Output };

// The open channel for text I/O in direction: 52 for a number outside 1 to
// 255 or not open, 54 when its mode does not allow the direction (a disk
// file or DOS device only in its own mode; Random channels take no text).
FileChannel& select_channel(int16_t channel, Direction direction);
// The channel's device slots. read_byte gives a byte or kEndOfData (refilling
// a disk buffer with one DOS read; a 1Ah ends disk data); unread_byte gives
// the byte just read back; write_byte flushes a full buffer first.
int read_byte(FileChannel& channel);
void unread_byte(FileChannel& channel);
void write_byte(FileChannel& channel, uint8_t byte);

// -1 when no data remain, else 0; consumes nothing. Throws
// TerminationRequested first when a SIGTERM or SIGHUP is pending. Raises 52, 54.
int16_t at_end_of_file(int16_t channel, CallSite site = CallSite::current());
// The next line (CR, CR LF ends it; NULs dropped: LineRule) into destination. The prompt
// and flags matter only for the keyboard. Raises 52, 54, 62, 5, 14, 16.
void read_line(int16_t channel, const StringDescriptor& prompt, uint16_t flags, StringDescriptor& destination,
               CallSite site = CallSite::current());
// The text and CR LF; releases a temporary text; a character device is
// flushed at once. Raises 52, 54 and the errors of flush_buffer.
void write_line(int16_t channel, StringDescriptor& text, CallSite site = CallSite::current());

}  // namespace kormix::runtime
