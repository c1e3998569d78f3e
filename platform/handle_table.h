// The open handles of a run: what each kind of handle holds, and the
// numbering of handles as DOS hands them out.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dosrules/dos_names.h"
#include "platform/dos_devices.h"
#include "platform/dos_services.h"
#include "platform/drive_table.h"
#include "platform/unique_fd.h"

namespace kormix::platform {

// The identity of a host file, and of a reserved device (which no host file has).
inline FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
inline FileIdentity device_identity(DosDevice device) {
  return FileIdentity{~uint64_t{0}, static_cast<uint64_t>(device)};
}

// A DOS name as the records of open and closed files keep it: the text of
// a template (at most 12 bytes), held in place, so that it is copied without
// the heap.
inline dosrules::DosNameText held_name(std::string_view name) {
  dosrules::DosNameText held;
  held.size = std::min(name.size(), held.bytes.size());
  std::memcpy(held.bytes.data(), name.data(), held.size);
  return held;
}
// Whether held is name: a comparison of at most 12 bytes, inline.
inline bool same_name(const dosrules::DosNameText& held, std::string_view name) {
  return held.size == name.size() && std::memcmp(held.bytes.data(), name.data(), held.size) == 0;
}

// A file of a drive, opened by its name.
struct FileHandle {
  UniqueFd fd;
  uint64_t position = 0;
  // The file's size as last read, valid while the write generation is still
  // size_generation (0: not known). Like the size DOS keeps in its file
  // table, it answers a seek to the end without asking the disk.
  uint64_t known_size = 0;
  uint64_t size_generation = 0;
  // The file as it was when it was opened (its size, change time, mode and
  // modification time): what a length answered from known_size was based on.
  struct stat opened_state {};
  uint64_t opened_generation = 0;
  bool wrote = false;
  // Where the file was found, and under which DOS name.
  DirectoryRef dir;
  dosrules::DosNameText dos_name;
  std::string host_name;
  // The index stamp when a current index chose the file: what a closed
  // empty file's descriptor is kept for (see KeptFile); 0 otherwise.
  uint64_t index_stamp = 0;
  // The host spells the file exactly as its DOS name: the name stands for
  // it whatever else the directory holds (also a reason to keep it).
  bool exact = false;
};

// A standard handle on the descriptor the run was given (not owned).
struct StreamHandle {
  int fd = -1;
};

// A reserved device opened by its name.
struct DeviceHandle {
  DosDevice device = DosDevice::Nul;
};

struct OpenHandle {
  std::variant<FileHandle, StreamHandle, DeviceHandle> kind;
  uint16_t info = 0;  // the device information word of 4400h
  FileIdentity id;
  bool readable = false;
  bool writable = false;

  FileHandle* file() { return std::get_if<FileHandle>(&kind); }
};

// Handles 0-4 are the standard ones; files and devices get the lowest free
// number from 5 up, at most 255 handles in all.
class HandleTable {
 public:
  HandleTable(OpenHandle input, OpenHandle output);

  // The open handle numbered handle, or null.
  OpenHandle* find(Handle handle);
  // A fresh record (an empty file handle) under the lowest free number, set
  // in number; null when the table is full. The caller fills it in place (a
  // file handle is large to move) or removes it again.
  OpenHandle* open_record(Handle& number);
  // The number given to handle; null when the table is full (handle is
  // then left as it was).
  std::optional<Handle> add(OpenHandle&& handle);
  // Ends handle (it must be open): its number is free again.
  void remove(Handle handle);

 private:
  std::vector<std::optional<OpenHandle>> handles_;
};

}  // namespace kormix::platform
