#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix_dos.h"
#include "preview/command_line.h"
#include "preview/out_of_memory.h"
#include "preview/preview.h"
#include "preview/report.h"

namespace {

const char kUsage[] =
    "usage: kormix-preview [--json] [--help] [TAIL...] [-- TAIL...]\n"
    "Shows what kormix would do with the same command line in this directory,\n"
    "changing nothing: each list line, the host files it reaches, what the run does\n"
    "to them, why it stops, and the run's output. Every argument but the two options\n"
    "is kormix's, in order (-D, /d, /D x); after -- every argument is. No TAIL\n"
    "previews the sweep of Files.lst; /D the deletion of what filekill.lst records.\n"
    "  --json  one JSON document instead of text (strings carry bytes as Latin-1)\n"
    "  --help  this text\n";

}  // namespace

int main(int argc, char** argv) {
  kormix::preview::end_when_out_of_memory();
  const kormix::preview::CommandLine line =
      kormix::preview::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (line.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The tail is kormix's own command line: every argument that is not the preview's.
  std::vector<char*> tail{argv[0]};
  for (const std::string& arg : line.tail) tail.push_back(const_cast<char*>(arg.c_str()));
  tail.push_back(nullptr);
  kormix::platform::PosixDosConfig process =
      kormix::platform::process_config(static_cast<int>(tail.size() - 1), tail.data());

  kormix::preview::PreviewConfig config;
  config.arguments = process.arguments;
  config.environment = process.environment;
  config.warnings = line.warnings;
  std::string error;
  auto report = kormix::preview::run_preview(config, error);
  if (!report) {
    std::fprintf(stderr, "kormix-preview: kormix would not start: %s\n", error.c_str());
    return 2;
  }
  const std::string text = line.json ? kormix::preview::format_json(*report) : kormix::preview::format_text(*report);
  kormix::preview::report_started();
  std::fwrite(text.data(), 1, text.size(), stdout);
  const bool written = std::fflush(stdout) == 0;
  // Stopped by a signal: the report of what ran is out, and the status says so.
  const int status = report->interrupted_by != 0 ? 128 + report->interrupted_by : written ? 0 : 1;
  // A report of a long list is many small pieces; the process's end frees them all at once.
  std::_Exit(status);
}
