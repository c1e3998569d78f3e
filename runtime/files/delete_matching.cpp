#include "runtime/files/delete_matching.h"

#include <cstring>
#include <string>

#include "platform/dos_services.h"
#include "runtime/files/channel_table.h"
#include "runtime/files/file_names.h"
#include "runtime/support/run_errors.h"
#include "runtime/support/run_time.h"

namespace kormix::runtime {

namespace {

// The layer's disk transfer area for searches.
platform::SearchArea& search_area() {
  static platform::SearchArea area;
  return area;
}

// The pattern, then each match's full name in turn; kept from one call to
// the next so that a deletion builds no string of its own.
std::string g_full;

}  // namespace

void delete_matching(StringDescriptor& name, CallSite site) {
  ServiceEntry entry(site);
  CanonicalName& pattern = canonicalise_name(name);
  release_temporary(name);
  const std::size_t directory_length = pattern.last_component;
  const bool wildcard = pattern.wildcard;

  std::string& full = g_full;
  set_text(full, pattern.view());
  platform::SearchArea& area = search_area();
  if (!dos().find_first(full, 0, area).ok()) raise_error(error::kFileNotFound);
  for (;;) {
    // The match's name takes the place of the pattern's last component.
    std::size_t found = strnlen(area.name.data(), area.name.size());
    full.resize(directory_length);
    full.append(area.name.data(), found);
    if (full.size() <= kMaxCanonicalLength) {
      std::memcpy(pattern.text.data() + pattern.last_component, area.name.data(), found);
      pattern.text[full.size()] = '\0';
      pattern.length = static_cast<uint16_t>(full.size() + 1);
    }
    check_not_open(full);
    platform::DosStatus deleted = dos().delete_file(full);
    if (!deleted.ok()) {
      raise_error(deleted.error == platform::dos_error::kAccessDenied ? error::kPathFileAccessError
                                                                      : error::kFileNotFound);
    }
    // A name without wildcards has its one match: no search for more, which
    // could only fail, and whose device failure would end the run after the
    // deletion and before the sweep records the name.
    if (!wildcard) return;
    if (!dos().find_next(area).ok()) return;
  }
}

}  // namespace kormix::runtime
