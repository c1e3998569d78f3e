// Numbered file channels: open, close, length.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/files/channel_table.h"
#include "runtime/files/device_dispatch.h"
#include "runtime/support/strings.h"

namespace kormix::runtime {

// Opens name on channel in mode; record_length -1 = none given. A name
// "XXXX:..." with a registered device name opens that device. Random creates a
// missing file and falls back to write, then read access. Raises 5, 7, 52,
// 53, 54, 55, 57, 64, 67, 68, 70, 75, 76. Releases a temporary name.
void open_channel(const StringDescriptor& name, int16_t channel, int16_t record_length, OpenMode mode,
                  CallSite site = CallSite::current());
// Closes each listed open channel (writing out waiting output); numbers that
// are not open are passed over; count 0 closes all. A channel whose flush or
// close fails is removed before its error is raised.
void close_channels(std::span<const int16_t> channels, CallSite site = CallSite::current());
void close_all_channels();
// The length of what is open on channel (waiting output flushed first).
// Raises 52 when it is not open, 63 when a seek fails, 5 for SCRN and LPTn.
int32_t channel_length(int16_t channel, CallSite site = CallSite::current());

}  // namespace kormix::runtime
