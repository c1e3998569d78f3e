/*
 * Adds to a block the warnings about its line's form, the names its touches were found under, and
 * the locks and disk space met on the way. The checks run in a fixed order and append, so a
 * block's warnings read from the list's form to the free space. Name checks compare three
 * spellings: what the line says, the DOS name, and the host's own name. Blocks with number 0 have
 * no line, so they can get only the warnings on locks and space. Apart from the block, the caller
 * gets one result back: w.ambiguous.
 */
#include "preview/warnings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "dosrules/dos_names.h"
#include "preview/name_checks.h"

namespace kormix::preview {

namespace {

using dosrules::same_upper_case;

constexpr std::size_t kManyMatches = 20;

// Whether host is dos spelled in lower case: the name rule 2 finds.
bool lower_is(std::string_view host, std::string_view dos) {
  // The size test must come first, since std::equal reads as many bytes of dos as host has. The
  // host name is compared as it is: readme.txt passes for README.TXT, Readme.txt does not.
  return host.size() == dos.size() &&
         std::equal(host.begin(), host.end(), dos.begin(), [](char h, char d) { return h == dosrules::lower_case(d); });
}

// The warning for a listed name, or one of its directories, that the cut
// to 8.3 turns into the name of another host entry than the one written:
// the components of the line and of the host path are paired from the end.
std::optional<std::string> listed_cut(std::string_view text, std::string_view host_path, bool pattern,
                                      std::string_view start) {
  std::string_view rest = text.size() >= 2 && text[1] == ':' ? text.substr(2) : text;
  const auto written = components_of(rest);
  const auto host = components_of(host_path);
  // Pairing starts at the end because the line may be relative while the host path has more
  // directories in front; it stops when either side runs out. An empty, "." or ".." component ends
  // it too, as the two sides need not line up beyond it.
  for (std::size_t i = written.size(), j = host.size(); i > 0 && j > 0; --i, --j) {
    const std::string_view component = written[i - 1];
    const std::string_view entry = host[j - 1];
    if (component.empty() || component == "." || component == "..") break;
    const CutComponent cut = cut_to_8_3(component);
    if (!cut.cut) continue;
    const bool last = i == written.size();
    // Only the last component can be a pattern; directories are compared as plain names,
    // regardless of case.
    const bool as_written = last && pattern ? glob_matches(trim_blanks(component), entry)
                                            : same_upper_case(trim_blanks(component), entry);
    if (as_written) continue;
    std::string entry_path(host_path.substr(0, static_cast<std::size_t>(entry.data() - host_path.data()) + entry.size()));
    return "the listed name is cut to 8.3: " + std::string(component) + " is " + cut.text + ", which names " +
           (last && pattern ? "the host file " + shown_path(start, host_path) : shown_path(start, entry_path));
  }
  return std::nullopt;
}

// The warnings of the list's form, told at its lines.
void warn_list_form(Block& b, const WarningContext& c) {
  // UTF-16 is tested first and also switches off the line-end warning below, whose advice would
  // mislead for such a list.
  if (b.number == 1 && c.utf16) {
    b.warnings.push_back(std::string("the list is saved as UTF-16 (a Windows \"Unicode\" save)") +
                         (b.text.size() >= 2 && (b.text[0] == '\xFF' || b.text[0] == '\xFE')
                              ? ", and its byte-order mark is part of the first name"
                              : "") +
                         ": kormix reads bytes, drops its NUL bytes and splits its CR NUL LF NUL line ends, so no "
                         "name is the one meant; save it as ANSI");
  } else if (b.number == 1 && b.text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    b.warnings.push_back("the list starts with a UTF-8 byte-order mark: it is part of the first name");
  }
  if (b.number > 0 && !c.utf16 && b.text.find('\n') != std::string::npos) {
    // Its own CR ending, or one of an earlier line, makes the list mixed.
    const LineSpan& own = c.list->span(b.number - 1);
    // Line numbers start at 1 and spans at 0. A next beyond text_end means that line-end bytes
    // were consumed after the text.
    const bool own_cr = own.next > own.text_end;
    const bool any_cr = own_cr || c.list->cr_ended_lines() > (own_cr ? 1u : 0u);
    b.warnings.push_back(any_cr ? "the list has mixed line ends: the LF-ended lines here are read as one name"
                                : "the list has LF-only line ends: its lines are read as one name");
  }
  if (b.number > 0 && c.mode == Mode::Recorded) {
    const LineSpan& own = c.list->span(b.number - 1);
    // Both tests are needed: the line has no end of its own, and its text runs up to the very last
    // byte of the list.
    if (own.next == own.text_end && own.text_end == c.list->bytes().size()) {
      b.warnings.push_back("the last line of filekill.lst has no line end: a record cut short by an interrupted "
                           "sweep looks like this, and its front may name another file");
    }
  }
}

}  // namespace

void add_warnings(Working& w, const WarningContext& c) {
  Block& b = w.block;
  warn_list_form(b, c);
  const bool pattern = b.name && has_wildcard(last_component(*b.name));
  auto shown = [&](std::string_view path) { return shown_path(c.start, path); };
  // SharedNames sets failed only the first time a directory cannot be listed, so this warning
  // appears once per directory; later calls just find no other names.
  auto others_named = [&](std::string_view dir, std::string_view dos, std::string_view except) {
    int failed = 0;
    auto others = c.names.others(dir, dos, except, w.touches, failed);
    if (failed != 0) {
      b.warnings.push_back("could not list " + shown(dir) + " (" + std::strerror(failed) +
                           "): other host files of the same DOS name are not shown");
    }
    return others;
  };
  const std::string_view written = last_component(b.text);
  // Worked out once for the line, so that listed_cut is tried only when some component is really
  // cut.
  const bool any_cut = b.number > 0 && has_cut_component(b.text);
  // One such warning is enough for a line, even when a pattern reaches many files.
  bool cut_told = false;
  for (const Touch& t : w.touches) {
    if (b.number == 0) break;
    const std::string_view host = base_name(t.path);
    dosrules::DosNameText dos_text;
    if (!dosrules::dos_name_into(host, dos_text)) continue;
    const std::string_view dos = dos_text.view();
    if (!t.created) {
      // Rules 1 and 2 find the spellings a user expects; rule 3 finds
      // another case, or a long host name by its cut form.
      if (host != dos && !lower_is(host, dos)) {
        // Host longfilename.txt with DOS name LONGFILE.TXT differs in more than case and is told
        // as cut, unless the line itself spells out the long name. Readme.txt differs from
        // README.TXT in case only, which is told below, but not for a pattern.
        if (!same_upper_case(host, dos)) {
          if (!same_upper_case(host, trim_blanks(written))) {
            b.warnings.push_back("long host name cut to 8.3: " + shown(t.path) + " is " + std::string(dos));
          }
        } else if (!pattern) {
          std::string low(dos);
          for (char& ch : low) ch = dosrules::lower_case(ch);
          b.warnings.push_back("found in another case: " + shown(t.path) + " (neither " + std::string(dos) + " nor " +
                               low + " exists)");
        }
      }
      if (!cut_told && any_cut) {
        if (auto cut = listed_cut(b.text, t.path, pattern, c.start)) {
          b.warnings.push_back(*cut);
          cut_told = true;
        }
      }
    }
    // Files the run itself created are left out, as are empty ones: only contents that were there
    // before the run are worth the warning.
    if (t.deleted && !t.created && t.length > 0 && c.mode == Mode::Recorded) {
      b.warnings.push_back(shown(t.path) + " holds " + bytes_of(t.length) + ": /D deletes it all the same");
    }
    const std::string_view directory = dir_name(t.path);
    // The touches go along so that files this line has already deleted still count as bearers of
    // the name.
    auto others = others_named(directory, dos, host);
    if (!others.empty()) {
      std::string text = "ambiguous: " + std::string(dos) + " is also the DOS name of";
      for (const auto& o : others) text += " " + shown(std::string(directory) + "/" + o);
      b.warnings.push_back(text);
    }
  }
  // A plain name that reached no file has no touch to take a directory from, so the last path
  // tried, or else the last directory, supplies it.
  if (b.number > 0 && w.touches.empty() && b.name && !pattern &&
      (!w.last_path.empty() || !w.last_directory.empty())) {
    const std::string directory(!w.last_path.empty() ? dir_name(w.last_path) : std::string_view(w.last_directory));
    const std::string_view dos_text = last_component(*b.name);
    auto others = others_named(directory, dos_text, "");
    // Nothing is excluded here, so one name left is no ambiguity; that can happen when the run's
    // deletions have shrunk a shared name to a single host file.
    if (others.size() > 1) {
      std::string text = "ambiguous: " + std::string(dos_text) + " is the DOS name of";
      for (const auto& o : others) text += " " + shown(directory + "/" + o);
      b.warnings.push_back(text);
      w.ambiguous = true;
    }
  }
  if (pattern) {
    // Files that were merely opened do not count. The limit itself is still quiet: 20 matches give
    // no warning, 21 do.
    std::size_t matched = static_cast<std::size_t>(
        std::count_if(w.touches.begin(), w.touches.end(), [](const Touch& t) { return t.deleted || t.refused; }));
    if (matched > kManyMatches) {
      b.warnings.push_back("the pattern matches " + std::to_string(matched) + " files");
    }
  }
  if (!w.no_locks_path.empty()) {
    b.warnings.push_back("the file system of " + shown(w.no_locks_path) + " takes no locks (" +
                         (w.no_locks_error == ENOSYS ? "ENOSYS" : "EOPNOTSUPP") +
                         "): there no kormix is kept from a file another one is writing, and a file another "
                         "program holds open is deleted all the same");
  }
  // The overlay's count runs on through the whole run; comparing it with its value at the block's
  // start puts the warning on the block where space ran short. Of several shortfalls in one block,
  // the last is described.
  if (c.overlay.space_shortfalls() > c.shortfalls_at_start) {
    const auto shortfall = c.overlay.last_shortfall();
    b.warnings.push_back("filekill.lst might not fit in the free space: the run writes " + bytes_of(shortfall.needed) +
                         " where " + bytes_of(shortfall.free) +
                         " are free, and a real run may stop there with \"Disk full\"; the preview assumes it fits");
  }
}

}  // namespace kormix::preview
