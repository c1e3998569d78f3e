/*
 * Stacks the overlay on the host, the layer on the overlay and the recorder on the layer, runs the
 * program on top, and turns what the recorder gathered into the report. Whether the program
 * returns or leaves by RunEnded, control reaches the same finish. The layer must still be alive
 * there, since finish and pending_termination both ask it.
 */
#include "preview/preview.h"

#include <memory>

#include "app/cleanup.h"
#include "platform/posix_dos.h"
#include "preview/recorder.h"
#include "preview/report_assembly.h"
#include "runtime/program/program.h"

namespace kormix::preview {

std::optional<Report> run_preview(const PreviewConfig& config, std::string& error) {
  std::unique_ptr<platform::OverlayHostCalls> made_overlay =
      platform::new_overlay_host_calls(config.real ? *config.real : platform::posix_host_calls());
  platform::OverlayHostCalls& overlay = *made_overlay;
  if (config.free_space) overlay.set_free_space(config.free_space);
  platform::PosixDosConfig layer_config;
  layer_config.start_directory = config.start_directory;
  layer_config.arguments = config.arguments;
  layer_config.environment = config.environment;
  layer_config.host_calls = &overlay;
  std::unique_ptr<platform::DosServices> layer = platform::make_posix_dos(layer_config, error);
  if (!layer) return std::nullopt;
  std::string start;
  if (overlay.canonical_path(config.start_directory.empty() ? "." : config.start_directory.c_str(), start) != 0) {
    start = config.start_directory;
  }
  Recorder recorder(*layer, overlay, start);
  // The old record, measured before the run, tells whether a stopped sweep
  // cuts one; what keeps it from being measured is a note of the report.
  std::vector<std::string> early_notes;
  // This measuring goes through the overlay as well, so it comes before set_observer: its host
  // calls would otherwise reach the recorder as if the run had made them.
  recorder.set_old_record(record_size(*layer, &early_notes));
  overlay.set_observer(&recorder);
  runtime::RunTimeOptions options;
  options.pause_rounds = 0;
  try {
    // The recorder hears the number of each report the run-time makes.
    runtime::start_program(recorder, app::module_header(), options, &recorder);
  } catch (const Recorder::RunEnded&) {
  }
  Report report = recorder.finish(*layer);
  report.notes.insert(report.notes.begin(), early_notes.begin(), early_notes.end());
  report.warnings = config.warnings;
  for (const std::string& argument : config.arguments) {
    if (!report.tail.empty()) report.tail += ' ';
    report.tail += argument;
  }
  report.interrupted_by = layer->pending_termination();
  if (report.interrupted_by != 0) {
    report.notes.push_back("the preview was stopped by signal " + std::to_string(report.interrupted_by) +
                           " and shows the run only up to there");
  }
  // The overlay still points at the recorder, and locals are destroyed in reverse order, so
  // without this the recorder would go before the layer. Any host call the layer makes while it
  // ends would then reach a dead observer.
  layer.reset();
  return report;
}

}  // namespace kormix::preview
