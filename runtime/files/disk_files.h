// Channels on DOS handles (device code 0): disk files and the DOS character
// devices opened by name, with their 512-byte buffers.
#pragma once

#include <cstdint>

#include "runtime/files/channel_table.h"
#include "runtime/files/device_dispatch.h"

namespace kormix::runtime {

// The device 0 slots the line services also call directly. read gives a byte
// or kEndOfData (refilling the buffer with one DOS read; a 1Ah ends disk
// data); unread gives the byte just read back; write flushes a full buffer
// first; end_of_file is -1 when no data remain, else 0, and consumes nothing.
int file_read_byte(FileChannel& channel);
void file_unread_byte(FileChannel& channel);
void file_write_byte(FileChannel& channel, uint8_t byte);
int16_t file_end_of_file(FileChannel& channel);

// Writes the waiting bytes of a DOS handle, first cutting the file when
// TruncatePending is set. A failure raises 57 (character device) or 70/75; a
// short write closes and removes the channel, then raises 61 (57).
void flush_buffer(FileChannel& channel);

}  // namespace kormix::runtime
