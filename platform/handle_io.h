// Reads, writes and seeks on an open handle, one way per kind of handle: a
// file of a drive (positioned transfers, the 32-bit position of DOS), a
// standard stream (the host descriptor as it is) and a reserved device.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/dos_services.h"
#include "platform/drive_table.h"
#include "platform/handle_table.h"
#include "platform/host_calls.h"
#include "platform/host_errors.h"

namespace kormix::platform {

// The answer of a transfer or a seek: a count or a position, or the errno
// of the host call that failed with the class of device to report it for,
// or a device that is never ready.
struct IoAnswer {
  uint32_t value = 0;
  int host_errno = 0;
  DeviceClass device_class = DeviceClass::Disk;
  bool not_ready = false;

  static IoAnswer of(uint64_t value) { return IoAnswer{static_cast<uint32_t>(value)}; }
  static IoAnswer failed(int err, DeviceClass cls = DeviceClass::Disk) { return IoAnswer{0, err, cls}; }
  static IoAnswer device_not_ready() { return IoAnswer{0, 0, DeviceClass::Character, true}; }
};

class HandleIo {
 public:
  // input_fd and output_fd are the run's standard descriptors: CON reads
  // and writes them.
  HandleIo(Host host, int input_fd, int output_fd) : host_(host), input_fd_(input_fd), output_fd_(output_fd) {}

  // The handle of a standard descriptor: a character device when it is a
  // terminal or a character node, else a file of the current drive.
  OpenHandle stream_handle(int fd, char current_letter);
  static OpenHandle device_handle(DosDevice device);
  // Makes out, a record fresh from the table whose file handle's
  // opened_state is the file's look through its descriptor now, the handle
  // of a file found as host_name (DOS name dos_name) in dir of drive; its
  // descriptor and access are the caller's. Built in place: a file handle is
  // large to move.
  void file_handle(const Drive& drive, const DirectoryRef& dir, const std::string& dos_name,
                   const std::string& host_name, OpenHandle& out) const;

  // A transfer of count bytes (count > 0 for read; a write of 0 bytes to a
  // file cuts it at the position).
  IoAnswer read(OpenHandle& handle, uint8_t* buffer, uint16_t count);
  IoAnswer write(OpenHandle& handle, const uint8_t* buffer, uint16_t count);
  IoAnswer seek(OpenHandle& handle, int32_t offset, SeekMethod method);

  // Counts this process's writes to files: any of them may change the size
  // that another handle of the same file knows.
  uint64_t write_generation() const { return write_generation_; }

 private:
  IoAnswer read_file(FileHandle& file, uint8_t* buffer, uint16_t count);
  IoAnswer write_file(FileHandle& file, const uint8_t* buffer, uint16_t count);
  IoAnswer seek_file(FileHandle& file, int32_t offset, SeekMethod method);
  // Writes all of count bytes unless the disk fills up or the file reaches
  // the process's size limit: the short count is the answer then. -1 with
  // errno for any other failure, also one after a part was written.
  ssize_t write_all(int fd, const uint8_t* buffer, std::size_t count, const uint64_t* position);

  Host host_;
  int input_fd_;
  int output_fd_;
  uint64_t write_generation_ = 1;
};

}  // namespace kormix::platform
