/*
 * Carries out DOS reads, writes and seeks by looking at which kind of record the handle holds. A
 * file of a drive is moved with positioned host calls and a position kept in its own record, while
 * a stream relies on the offset of the host descriptor and a device is answered here or through
 * the run's standard descriptors. Host failures travel back as the errno inside an IoAnswer.
 * Writes to files advance one shared generation counter, and a seek from the end compares it with
 * the file's own stamp to learn whether the remembered size still holds.
 */
#include "platform/handle_io.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>

#include "platform/host_console.h"

namespace kormix::platform {

namespace {

// Used when a stream call fails, so that the same errno is reported for a character device on a
// terminal and for a disk on a redirected file.
DeviceClass class_of(const OpenHandle& handle) {
  return (handle.info & device_info::kCharDevice) ? DeviceClass::Character : DeviceClass::Disk;
}

}  // namespace

// Builds the record without taking ownership of fd. Both access flags are set whatever the
// descriptor allows, so a wrong direction shows up only when the host call fails.
OpenHandle HandleIo::stream_handle(int fd, char current_letter) {
  OpenHandle h;
  h.kind = StreamHandle{fd};
  h.readable = h.writable = true;
  struct stat st {};
  // A standard handle the host cannot describe (a closed one) is a file to DOS.
  if (host_.fstat(fd, &st) == 0) {
    h.id = identity_of(st);
    if (S_ISCHR(st.st_mode)) {
      if (HostConsole::is_terminal(fd)) {
        h.info = device_information_word(DosDevice::Con);
      } else if (major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) {
        // Character device 1:3 is /dev/null on Linux.
        h.info = device_information_word(DosDevice::Nul);
      } else {
        h.info = device_information_word(DosDevice::Aux);
      }
      // Leaving here keeps the drive number below from overwriting the device word.
      return h;
    }
  }
  // A pipe or a file on a standard handle is a file to DOS.
  h.info = static_cast<uint16_t>((current_letter - 'A') & 0x3F);
  return h;
}

OpenHandle HandleIo::device_handle(DosDevice device) {
  OpenHandle h;
  h.kind = DeviceHandle{device};
  h.info = device_information_word(device);
  h.id = device_identity(device);
  h.readable = h.writable = true;
  return h;
}

// Expects out to hold a FileHandle whose opened_state is already filled: out.file() is used
// without a null test, and size and identity are taken from that state, not from a new host call.
void HandleIo::file_handle(const Drive& drive, const DirectoryRef& dir, const std::string& dos_name,
                           const std::string& host_name, OpenHandle& out) const {
  FileHandle& file = *out.file();
  const struct stat& st = file.opened_state;
  file.known_size = static_cast<uint64_t>(st.st_size);
  // The size counts as known until the next write through write_file, which moves the counter past
  // this stamp.
  file.size_generation = write_generation_;
  file.opened_generation = write_generation_;
  file.dir = dir;
  file.dos_name = held_name(dos_name);
  file.host_name = host_name;
  out.id = identity_of(st);
  // The low six bits carry the drive number, counted from A as 0: drive C gives 2.
  out.info = static_cast<uint16_t>((drive.letter - 'A') & 0x3F);
}

IoAnswer HandleIo::read(OpenHandle& handle, uint8_t* buffer, uint16_t count) {
  if (FileHandle* file = handle.file()) return read_file(*file, buffer, count);
  if (const auto* stream = std::get_if<StreamHandle>(&handle.kind)) {
    const ssize_t n = host_.read(stream->fd, buffer, count);
    return n < 0 ? IoAnswer::failed(errno, class_of(handle)) : IoAnswer::of(static_cast<uint64_t>(n));
  }
  switch (std::get<DeviceHandle>(handle.kind).device) {
    case DosDevice::Nul:
      return IoAnswer::of(0);
    case DosDevice::Con: {
      const ssize_t n = host_.read(input_fd_, buffer, count);
      return n < 0 ? IoAnswer::failed(errno, DeviceClass::Character) : IoAnswer::of(static_cast<uint64_t>(n));
    }
    default:
      return IoAnswer::device_not_ready();
  }
}

// Moves the position by what really arrived: a short read advances by the short count, the end of
// the file gives 0, and a failure leaves the position alone.
IoAnswer HandleIo::read_file(FileHandle& file, uint8_t* buffer, uint16_t count) {
  const ssize_t n = host_.pread(file.fd.get(), buffer, count, static_cast<off_t>(file.position));
  if (n < 0) return IoAnswer::failed(errno);
  file.position += static_cast<uint64_t>(n);
  return IoAnswer::of(static_cast<uint64_t>(n));
}

IoAnswer HandleIo::write(OpenHandle& handle, const uint8_t* buffer, uint16_t count) {
  if (FileHandle* file = handle.file()) return write_file(*file, buffer, count);
  if (const auto* stream = std::get_if<StreamHandle>(&handle.kind)) {
    // Zero bytes cut only a file of a drive; a stream is left untouched.
    if (count == 0) return IoAnswer::of(0);
    const ssize_t n = write_all(stream->fd, buffer, count, nullptr);
    return n < 0 ? IoAnswer::failed(errno, class_of(handle)) : IoAnswer::of(static_cast<uint64_t>(n));
  }
  switch (std::get<DeviceHandle>(handle.kind).device) {
    case DosDevice::Nul:
      return IoAnswer::of(count);
    case DosDevice::Con: {
      if (count == 0) return IoAnswer::of(0);
      const ssize_t n = write_all(output_fd_, buffer, count, nullptr);
      return n < 0 ? IoAnswer::failed(errno, DeviceClass::Character) : IoAnswer::of(static_cast<uint64_t>(n));
    }
    default:
      return IoAnswer::device_not_ready();
  }
}

IoAnswer HandleIo::write_file(FileHandle& file, const uint8_t* buffer, uint16_t count) {
  // Advanced before the host is called, because a write that fails may already have changed the
  // size; the next seek from the end then asks again.
  ++write_generation_;
  file.wrote = true;
  if (count == 0) {
    // A position past the end lengthens the file instead of cutting it.
    if (host_.ftruncate(file.fd.get(), static_cast<off_t>(file.position)) != 0) return IoAnswer::failed(errno);
    return IoAnswer::of(0);
  }
  const ssize_t n = write_all(file.fd.get(), buffer, count, &file.position);
  // The position stays at the start of the transfer here, even if some bytes reached the file.
  if (n < 0) return IoAnswer::failed(errno);
  file.position += static_cast<uint64_t>(n);
  return IoAnswer::of(static_cast<uint64_t>(n));
}

// With a position the bytes go through pwrite, without one through write at the descriptor's own
// offset. If 1000 bytes are asked for and the first call takes 600, the second sends 400 from
// buffer + 600 to *position + 600. The position itself is not changed; the caller adds the
// returned count.
ssize_t HandleIo::write_all(int fd, const uint8_t* buffer, std::size_t count, const uint64_t* position) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = position ? host_.pwrite(fd, buffer + done, count - done, static_cast<off_t>(*position + done))
                         : host_.write(fd, buffer + done, count - done);
    if (n < 0) {
      // Only a lack of room ends the write short; any other failure is
      // answered as what it is, also after a part was written (the caller
      // cuts its record back to what it knows is whole).
      if (ends_write_short(errno)) break;
      return -1;
    }
    // A call that takes nothing without an error would otherwise repeat forever.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

IoAnswer HandleIo::seek(OpenHandle& handle, int32_t offset, SeekMethod method) {
  if (FileHandle* file = handle.file()) return seek_file(*file, offset, method);
  const auto* stream = std::get_if<StreamHandle>(&handle.kind);
  if (stream == nullptr) return IoAnswer::of(0);  // a device has no position
  const int whence =
      method == SeekMethod::FromStart ? SEEK_SET : method == SeekMethod::FromCurrent ? SEEK_CUR : SEEK_END;
  // From the start the offset is unsigned, so -1 means 4294967295; from the current position or
  // the end it keeps its sign and can move backwards.
  const off_t where = method == SeekMethod::FromStart ? static_cast<off_t>(static_cast<uint32_t>(offset)) : offset;
  const off_t pos = host_.lseek(stream->fd, where, whence);
  if (pos < 0) {
    if (errno == ESPIPE) return IoAnswer::of(0);  // a pipe or a device has no position
    return IoAnswer::failed(errno);
  }
  return IoAnswer::of(static_cast<uint32_t>(pos));
}

// Works on the record alone, except for an fstat when the size is stale. A position past the end
// is accepted.
IoAnswer HandleIo::seek_file(FileHandle& file, int32_t offset, SeekMethod method) {
  // DOS keeps a 32-bit position and adds the offset without a check.
  uint32_t base = 0;
  switch (method) {
    case SeekMethod::FromStart:
      base = 0;
      break;
    case SeekMethod::FromCurrent:
      base = static_cast<uint32_t>(file.position);
      break;
    case SeekMethod::FromEnd: {
      if (file.size_generation != write_generation_) {
        struct stat st {};
        // A failure here leaves position and remembered size as they were.
        if (host_.fstat(file.fd.get(), &st) != 0) return IoAnswer::failed(errno);
        file.known_size = static_cast<uint64_t>(st.st_size);
        file.size_generation = write_generation_;
      }
      // DOS lengths have 32 bits: a file of 4 GiB or more is as long as DOS
      // can say, never a wrapped, smaller length (a 4 GiB image is not empty).
      base = static_cast<uint32_t>(std::min<uint64_t>(file.known_size, 0xFFFFFFFFu));
      break;
    }
  }
  // The sum wraps at 32 bits: from the end of a 100-byte file, offset -30 gives 70, while offset
  // -110 gives 4294967286.
  const uint32_t position = base + static_cast<uint32_t>(offset);
  file.position = position;
  return IoAnswer::of(position);
}

}  // namespace kormix::platform
