// What a run of kormix would do, found by running the very same program and
// layer over host calls that change nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "overlay/overlay_host_calls.h"
#include "preview/run_report.h"

namespace kormix::preview {

struct PreviewConfig {
  std::string start_directory;           // empty: the working directory
  std::vector<std::string> arguments;    // the tail, as kormix's arguments
  std::vector<std::string> environment;  // "NAME=value"
  std::vector<std::string> warnings;     // the command line's, handed on to the report
  // Free bytes of a file system (statvfs when empty); tests give a small disk.
  platform::OverlayHostCalls::FreeSpace free_space;
  // The host the overlay asks; this process's by default.
  platform::HostCalls* real = nullptr;
};

// Runs the preview. Null, with error set to one line, when kormix itself
// would refuse to start (an invalid KORMIX_DRIVES, say).
std::optional<Report> run_preview(const PreviewConfig& config, std::string& error);

}  // namespace kormix::preview
