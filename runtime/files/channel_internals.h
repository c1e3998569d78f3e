// What the channel, text-line and device code share inside the file
// services; not for the program.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/files/channels.h"

namespace kormix::runtime::files_detail {

// The device 0 slots (the operating system's file handler).
int16_t file_end_of_file(FileChannel& channel);
int file_read_byte(FileChannel& channel);
void file_unread_byte(FileChannel& channel);
void file_write_byte(FileChannel& channel, uint8_t byte);

// 70 on a sharing or lock violation (DOS 3 or later), else 75: the number
// access_denial_error would raise, taken before a channel is abandoned, since
// abandoning it makes DOS calls of its own.
uint16_t denial_code();

// Closes the channel's handle (its answer no longer matters) and removes the
// record from the table; channel is gone afterwards.
void abandon_channel(FileChannel& channel);
// Whether channel is the one whose close is in progress.
bool is_closing(const FileChannel& channel);

// The record for an open that succeeded: request's fields, a buffer of its
// buffer_size and file_name; null when memory is exhausted (the caller
// raises 7 once it has let go of what it holds).
std::unique_ptr<FileChannel> allocate_channel(const FileChannel& request, std::string_view file_name);

// The channel the current read_line or write_line works on.
void set_current_channel(FileChannel* channel);

}  // namespace kormix::runtime::files_detail
