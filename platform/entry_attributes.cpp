/*
 * Builds a DOS attribute byte from two sources: the file mode decides directory and read-only, the
 * stored extended attribute supplies hidden, system and archive. A missing stored value is an
 * ordinary answer, kept apart from a refused read and a host failure.
 */
#include "platform/entry_attributes.h"

#include <cerrno>
#include <span>

#include "platform/dos_attributes.h"
#include "platform/dos_services.h"
#include "platform/host_errors.h"

namespace kormix::platform {

namespace {

constexpr const char* kDosAttrib = "user.DOSATTRIB";
constexpr std::size_t kDosAttribSize = 256;

}  // namespace

// Only the owner's bit counts: mode 0464 is read-only although the group may write.
bool is_read_only(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

bool is_system_entry(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

std::optional<uint8_t> entry_attributes(Host& host, const struct stat& st, const AttributeSource& source, int& err) {
  uint8_t attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= attribute::kDirectory;
  } else if (is_read_only(st)) {
    attributes |= attribute::kReadOnly;
  }
  uint8_t buffer[kDosAttribSize];
  const ssize_t n = source.name == nullptr
                        ? host.fgetxattr(source.fd, kDosAttrib, buffer, sizeof buffer)
                        : host.getxattrat(source.dir_fd, source.name, kDosAttrib, buffer, sizeof buffer);
  if (n > 0) {
    const uint8_t stored = parse_dos_attrib(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
    // The mask drops any directory or read-only bit in the stored value, so it cannot contradict
    // the mode.
    return static_cast<uint8_t>(attributes |
                                (stored & (attribute::kHidden | attribute::kSystem | attribute::kArchive)));
  }
  const int read_errno = errno;
  // An empty value is no error and leaves errno stale, so errno is not consulted then.
  switch (n == 0 ? AttributeReadFailure::None : attribute_read_failure(read_errno)) {
    case AttributeReadFailure::None:
      // A file without stored attributes is one DOS would mark for backup.
      if (S_ISREG(st.st_mode)) attributes |= attribute::kArchive;
      return attributes;
    case AttributeReadFailure::Refused:
      // err is left untouched, so a caller must clear it beforehand to tell a refusal from a
      // failure.
      return std::nullopt;
    case AttributeReadFailure::Failed:
      err = read_errno;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kormix::platform
