/*
 * Turns the error number that ended a block into one explanation for the user. The number picks
 * the case; inside it the first test that holds returns, so the order of the tests decides the
 * answer. The evidence is the text of the line, what the block's host calls met as kept in
 * Working, and fresh questions put to the layer after the run. Where none of these explains a
 * refusal, a general sentence closes the case.
 */
#include "preview/reasons.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "dosrules/dos_names.h"
#include "platform/dos_devices.h"
#include "preview/name_checks.h"
#include "runtime/support/run_errors.h"

namespace kormix::preview {

namespace {

using platform::OverlayEvent;
namespace error = runtime::error;

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = dosrules::lower_case(c);
  return out;
}

}  // namespace

std::string reason_of(const Working& w, const ReasonContext& c) {
  const Block& b = w.block;
  const uint16_t number = w.error_number.value_or(0);
  // Before the first line and after the last, the run's calls name the lists.
  const bool list_time = b.number == 0;
  const std::string_view name = b.name ? std::string_view(*b.name) : list_time ? std::string_view(w.last_name) : b.text;
  // The list's own name is shown without drive and directory and in lower case: "C:\FILES.LST"
  // becomes "files.lst".
  const std::string list_name = list_time ? lower_case(last_component(name)) : std::string();
  const std::string_view text = list_time ? std::string_view(list_name) : std::string_view(b.text);
  const std::string_view last = last_component(name);
  auto shown = [&](std::string_view path) { return shown_path(c.start, path); };
  // Uses failure and failure_path as they stand, so each call sits behind a test of w.failure;
  // with 0 there would be no refusal to quote.
  auto host_said = [&](std::string_view what) {
    return std::string(what) + " " + shown(w.failure_path) + " (" + std::strerror(w.failure) + ")";
  };
  // The entry's attributes as DOS finds it, every kind included; the run
  // has ended, so the search changes nothing of it.
  auto attributes = [&]() -> std::optional<uint8_t> {
    // A pattern is not searched for: the answer would be the attributes of whichever entry matched
    // first, not those of the name in the line.
    if (name.empty() || has_wildcard(last)) return std::nullopt;
    platform::SearchArea area;
    namespace attr = platform::attribute;
    if (!c.layer.find_first(std::string(name), attr::kHidden | attr::kSystem | attr::kDirectory, area).ok()) {
      return std::nullopt;
    }
    return area.attribute;
  };
  auto drive_unmapped = [&]() -> std::optional<char> {
    if (text.size() < 2 || text[1] != ':') return std::nullopt;
    const char letter = dosrules::upper_case(text[0]);
    // Keeps the subtraction below in range: A becomes 1 and Z becomes 26. The layer's 0 is the
    // current drive, as the call for kBadFileName uses it, so it must not come out of a typed
    // name.
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    if (c.layer.current_directory(static_cast<uint8_t>(letter - 'A' + 1)).ok()) return std::nullopt;
    return letter;
  };
  switch (number) {
    case error::kFileNotFound: {
      if (list_time && c.before_lines) {
        return c.mode == Mode::Sweep ? "there is no Files.lst in " + shown(c.start) + " (or it is hidden or system)"
                                     : "there is no filekill.lst in " + shown(c.start) + ": nothing is recorded";
      }
      // Comes before the blank test, which would also hold for an empty text, since trimming it
      // leaves nothing.
      if (text.empty()) return "an empty line names the current directory itself, which matches no file";
      if (trim_blanks(text).empty() || last.starts_with(' ') || text.starts_with(' ')) {
        return "the name begins with a blank, and a name that begins with a blank names nothing on DOS";
      }
      if (auto found = attributes(); found && (*found & platform::attribute::kDirectory)) {
        return std::string(text) + " is a directory, which /D never matches";
      }
      // In this mode the answer is given before the hidden and system test below, so such a file
      // gets this wording too.
      if (c.mode == Mode::Recorded) {
        return "no ordinary file matches " + std::string(text) +
               " (right after a sweep this is the normal answer: the sweep deleted what it recorded)";
      }
      if (auto found = attributes(); found && (*found & platform::attribute::kDirectory)) {
        return std::string(text) + " is a directory";
      } else if (found && (*found & (platform::attribute::kHidden | platform::attribute::kSystem))) {
        return std::string(text) + " is a hidden or system file, which DOS does not find for deleting";
      }
      return "no ordinary file of this name is found";
    }
    case error::kBadFileNameOrNumber:
      return "an empty line is no name (a second CR LF at the end of a list makes one)";
    case error::kBadFileName: {
      // The line as the program has it: its reading drops NUL bytes.
      std::string read(text);
      // Without this, a NUL would be reported as a control byte although the program never saw it:
      // "A", NUL, "B" has to be judged as "AB".
      read.erase(std::remove(read.begin(), read.end(), '\0'), read.end());
      std::size_t directory = 0;
      // The current directory is counted only for a name without a drive. If the layer cannot tell
      // it, the length stays 0 and the name is judged as if it stood in the root.
      if (!(text.size() >= 2 && text[1] == ':')) {
        auto current = c.layer.current_directory(0);
        if (current.ok()) directory = current.value.size();
      }
      const std::string rule =
          broken_name_rule(read, directory,
                           c.utf16 ? ": the list is UTF-16, and kormix splits its CR NUL LF NUL line ends"
                                   : ": the list's lines end in LF, and such lines are read as one name");
      // A broken name rule explains the refusal by the text alone, so it goes first; the wildcard
      // and device answers are for texts that break none.
      if (!rule.empty()) return rule;
      if (has_wildcard(last_component(text)) && c.mode == Mode::Sweep) {
        return "the sweep opens each name: a wildcard (* or ?) is no name there; patterns belong in filekill.lst";
      }
      if (!text.empty() && text.back() == ':') {
        return c.mode == Mode::Sweep ? "the device " + std::string(text) + " opens, but cannot be deleted"
                                     : std::string(text) + " is a device, which /D cannot delete";
      }
      return "the name rules refuse this name";
    }
    case error::kPathNotFound: {
      // An unmapped drive is ruled out first, because nothing after the colon matters without one.
      if (auto letter = drive_unmapped()) return std::string("the drive ") + *letter + ": is no drive (KORMIX_DRIVES maps none)";
      std::string_view rest = text.size() >= 2 && text[1] == ':' ? text.substr(2) : text;
      // The drive has been taken off, so "C:\X" and "\X" are treated alike. This returns before
      // the host's refusal is looked at, so a rooted name gets this explanation even when failure
      // is set.
      if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) {
        return "a name that begins with " + std::string(1, rest[0]) +
               " is taken from the root of the drive (the start directory), not as a host path, and a directory of "
               "it does not exist there";
      }
      if (w.failure != 0) return host_said("a directory of the path cannot be used:");
      return "a directory of the path does not exist (or is a file)";
    }
    case error::kDeviceUnavailable:
      if (auto letter = drive_unmapped()) return std::string("the drive ") + *letter + ": is no drive (KORMIX_DRIVES maps none)";
      return "the device " + std::string(text) + " is not available";
    case error::kPathFileAccessError: {
      if (w.ambiguous) return "more than one host file has this DOS name, and kormix never guesses (see the warning)";
      // A reserved name is recognised by its last component alone, so it is answered as a device
      // whatever directory stands before it.
      if (platform::reserved_device(last)) {
        return std::string(last) + " is a device: the sweep finds its length 0, and the device cannot be deleted";
      }
      if (w.failure == EXDEV) return host_said("a symbolic link on the way leads out of the drive:");
      if (w.failure == ELOOP) return host_said("a symbolic link on the way loops, or is not followed:");
      if (w.failure == EACCES || w.failure == EPERM) {
        // On a POSIX host, deleting or creating an entry needs write permission on its directory,
        // not on the file, so these two kinds blame the directory. Both errors return from this
        // switch, and the tests below see only other failures or none.
        switch (w.failure_kind) {
          case OverlayEvent::Kind::Unlink:
            return host_said("its directory may not be written, so the host refuses to delete");
          case OverlayEvent::Kind::Create:
            return host_said("its directory may not be written, so the host refuses to create");
          default:
            return host_said("the host refuses access to");
        }
      }
      // A file that was deleted after all cannot be what stopped the run, so it is passed over;
      // the first read-only touch still in place is named.
      for (const Touch& t : w.touches) {
        if (t.read_only && !t.deleted) return shown(t.path) + " is read-only (its owner write bit is clear)";
      }
      // A run refused before it touched any file leaves only the entry it looked at last. With
      // touches present that entry may be another file, so it is not used.
      if (w.touches.empty() && w.last_read_only && !w.last_path.empty()) {
        return shown(w.last_path) + " is read-only (its owner write bit is clear)";
      }
      if (!w.last_directory_entry.empty()) return shown(w.last_directory_entry) + " is a directory";
      // Nothing the calls left behind explains the refusal, so the layer is asked about the name
      // now. A directory is tested before the read-only bit, since an entry can carry both.
      if (auto found = attributes(); found && (*found & platform::attribute::kDirectory)) {
        return std::string(text) + " is a directory";
      } else if (found && (*found & platform::attribute::kReadOnly)) {
        return std::string(text) + " is read-only (its owner write bit is clear)";
      }
      // Left for errors without wording of their own, such as EIO. It stands after the read-only
      // and directory tests, which therefore win over it.
      if (w.failure != 0) return host_said("the host refuses access to");
      return "DOS refuses access to the file (a read-only file, a directory, a device, a refused link or a hard link)";
    }
    case error::kPermissionDenied:
      // A known lock holder's file is the most exact answer and wins over EROFS; with neither
      // known, the last sentence offers both causes.
      if (!w.held_path.empty()) {
        return "another process holds " + shown(w.held_path) +
               " with a lock: another kormix, or a program that locks files, has it open";
      }
      if (w.failure == EROFS) return host_said("the file system is read-only:");
      return "another process holds the file with a lock, or the file system is read-only";
    case error::kFileAlreadyOpen:
      return "filekill.lst is open on a channel of the run (the record of the sweep, the list of /D), so it cannot "
             "be deleted";
    case error::kBadFileMode:
      return "the device " + std::string(text) + " cannot be opened in random mode";
    case error::kIllegalFunctionCall:
      // A line of exactly 32,767 bytes is still within the limit and gets the device answer below.
      if (b.text.size() > 32767) return "the line is longer than 32,767 bytes";
      return "the device " + std::string(text) + " has no length";
    case error::kDiskFull:
      return "no room is left for filekill.lst on its file system";
    case error::kTooManyFiles:
      return "no room for a new directory entry, or no file handle left";
    case error::kOutOfMemory:
    case error::kOutOfStringSpace:
      return "the run's memory ran out";
    case error::kRequiresDos210:
      return "the DOS version the layer reports (KORMIX_DOS_VERSION) is below 2.10, so the program does not start";
    default:
      // For a number without a case of its own, the last host refusal is the best evidence there
      // is, though it need not have caused the report.
      if (w.failure != 0) return host_said("the host failed on");
      return "the run ends with this report";
  }
}

}  // namespace kormix::preview
