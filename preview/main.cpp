#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix_dos.h"
#include "preview/out_of_memory.h"
#include "preview/preview.h"
#include "preview/report.h"

namespace {

const char kUsage[] =
    "usage: kormix-preview [--json] [--] [TAIL...]\n"
    "Shows what kormix would do with the same tail in this directory, changing nothing:\n"
    "each list line, the host files it reaches, what the run does to them, and the\n"
    "run's output. No TAIL previews the sweep of Files.lst; /D the deletion of what\n"
    "filekill.lst records.\n"
    "  --json  one JSON document instead of text (strings carry bytes as Latin-1)\n"
    "  --help  this text\n";

}  // namespace

int main(int argc, char** argv) {
  kormix::preview::end_when_out_of_memory();
  bool json = false;
  int first = 1;
  for (; first < argc; ++first) {
    const char* arg = argv[first];
    if (std::strcmp(arg, "--") == 0) {
      ++first;
      break;
    }
    if (std::strcmp(arg, "--json") == 0) {
      json = true;
    } else if (std::strcmp(arg, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "kormix-preview: unknown option %s\n%s", arg, kUsage);
      return 2;
    } else {
      break;
    }
  }
  // The tail is kormix's own command line: what follows the options.
  std::vector<char*> tail{argv[0]};
  for (int i = first; i < argc; ++i) tail.push_back(argv[i]);
  tail.push_back(nullptr);
  kormix::platform::PosixDosConfig process =
      kormix::platform::process_config(static_cast<int>(tail.size() - 1), tail.data());

  kormix::preview::PreviewConfig config;
  config.arguments = process.arguments;
  config.environment = process.environment;
  std::string error;
  auto report = kormix::preview::run_preview(config, error);
  if (!report) {
    std::fprintf(stderr, "kormix-preview: kormix would not start: %s\n", error.c_str());
    return 2;
  }
  const std::string text = json ? kormix::preview::format_json(*report) : kormix::preview::format_text(*report);
  kormix::preview::report_started();
  std::fwrite(text.data(), 1, text.size(), stdout);
  const bool written = std::fflush(stdout) == 0;
  // Stopped by a signal: the report of what ran is out, and the status says so.
  const int status = report->interrupted_by != 0 ? 128 + report->interrupted_by : written ? 0 : 1;
  // A report of a long list is many small pieces; the process's end frees them all at once.
  std::_Exit(status);
}
