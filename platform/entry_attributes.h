// The DOS attribute byte of a host entry: what its mode says (directory,
// read-only) and what its user.DOSATTRIB holds (hidden, system, archive).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "platform/host_calls.h"

namespace kormix::platform {

// A regular file without the owner's write permission.
bool is_read_only(const struct stat& st);

// Entries DOS cannot use as files: FIFOs, sockets and device nodes.
bool is_system_entry(const struct stat& st);

// Where an entry's user.DOSATTRIB is read: through a descriptor of the entry
// (an O_PATH one will do) when name is null, else as the entry name in the
// directory open on dir_fd, a final link not followed.
struct AttributeSource {
  int fd = -1;
  int dir_fd = -1;
  const char* name = nullptr;
};

// The attribute byte of the entry described by st. Null when reading the
// stored attributes was refused (the entry refuses access); null with err
// set when the host failed.
std::optional<uint8_t> entry_attributes(Host& host, const struct stat& st, const AttributeSource& source, int& err);

}  // namespace kormix::platform
