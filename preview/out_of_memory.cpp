#include "preview/out_of_memory.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kormix::preview {

namespace {

std::atomic<bool> g_report_started{false};

void put(const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// The new handler: it runs where the allocation failed, before any caller
// could take the failure for an answer of the run (the run-time turns one
// into its report 7, which would be the preview's, not kormix's).
[[noreturn]] void out_of_memory() {
  static constexpr char kNoReport[] = "kormix-preview: out of memory; nothing was previewed\n";
  static constexpr char kIncomplete[] = "kormix-preview: out of memory; the report printed is incomplete\n";
  if (g_report_started.load()) {
    put(kIncomplete, sizeof kIncomplete - 1);
  } else {
    put(kNoReport, sizeof kNoReport - 1);
  }
  // No flush of standard output: what stdio holds of the report stays unprinted.
  _exit(kOutOfMemoryStatus);
}

}  // namespace

void end_when_out_of_memory() { std::set_new_handler(out_of_memory); }

void report_started() { g_report_started.store(true); }

}  // namespace kormix::preview
