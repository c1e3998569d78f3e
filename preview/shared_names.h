// The host names of each directory by DOS name, for the DOS names that more
// than one host entry bears: the run's "ambiguous" lines. A directory is
// listed once through the overlay, as the run sees it, its entries named by
// the shared DOS rules (dosrules::dos_name_into), and then kept up to date
// from the run's own deletes and creates.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "overlay/overlay_host_calls.h"
#include "preview/line_record.h"

namespace kormix::preview {

class SharedNames {
 public:
  explicit SharedNames(platform::OverlayHostCalls& overlay) : overlay_(overlay) {}

  // The host names in dir other than except whose DOS name is dos, sorted;
  // empty when dos is no shared name there. dir is listed when first asked,
  // with the line's own deletions there (touches) counted as its entries:
  // they were there when the line began. A directory that cannot be listed
  // sets failed to its errno, the first time only, and has no shared names.
  std::vector<std::string> others(std::string_view dir, std::string_view dos, std::string_view except,
                                  const Touches& touches, int& failed);
  // The run added (created) or removed the host entry at path.
  void changed(std::string_view path, bool added);

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  using DosNames = std::unordered_map<std::string, std::vector<std::string>, NameHash, std::equal_to<>>;
  const DosNames* names_in(std::string_view dir, const Touches& touches, int& failed);
  static bool gather_shared(const std::vector<std::string_view>& hosts, DosNames& names);

  platform::OverlayHostCalls& overlay_;
  std::map<std::string, std::optional<DosNames>, std::less<>> names_;
  bool any_shared_ = false;  // whether a directory listed so far has a DOS name shared
};

}  // namespace kormix::preview
