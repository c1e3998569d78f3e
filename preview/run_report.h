// What a run of kormix would do, as the preview reports it: the lines, the
// host files each reaches and what the run does to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kormix::preview {

enum class Mode { Sweep, Recorded, None };

// What the run does to a host file, or to a line as a whole.
enum class Action { Delete, Keep, CreateDelete, Stop, None };

// The action as the report spells it: "delete", "keep", "create+delete",
// "stop", "none".
std::string_view action_name(Action action);

// A host file that a line resolves to or matches, and what the run does to it.
struct Match {
  std::string host;  // relative to the start directory when inside it
  uint64_t length = 0;
  Action action = Action::Keep;  // never None
};

// One line of the list as the program read it, or (number 0) what the run
// does before its first line or after its last.
struct Block {
  std::size_t number = 0;
  std::string text;                 // the line's bytes as given
  std::optional<std::string> name;  // the canonical DOS name the run used
  std::vector<Match> matches;
  Action action = Action::None;
  std::optional<std::string> message;  // the report's message when the run stops here
  std::optional<std::string> reason;   // why it stops, in words, when it does
  std::vector<std::string> warnings;
};

// Where the run stops, and why.
struct Stop {
  enum class Where { Before, Line, After };
  Where where = Where::Line;
  std::size_t line = 0;  // the line's number when where is Line
  std::string message;
  std::string reason;
};

struct Report {
  Mode mode = Mode::None;
  std::string start_directory;
  std::vector<Block> lines;
  std::optional<Block> after;   // what follows the last line, when it does anything or warns
  std::optional<Stop> stop;     // where the run stops with a report; none for a run to its end
  std::vector<std::string> deleted;  // every host file the run removes, in order
  // The size of filekill.lst afterwards; none when there will be none.
  std::optional<uint64_t> record_bytes;
  std::string output;                // the exact bytes the run prints
  std::string tail;             // the arguments as kormix gets them, joined by blanks
  std::vector<std::string> warnings;  // of the preview as a whole (its command line)
  std::optional<Block> before;  // set when the run stops before its first line, or a warning concerns that time
  // What the preview itself could not find out (a directory it could not
  // list, a record it could not measure).
  std::vector<std::string> notes;
  // The termination signal (SIGTERM, SIGHUP) that stopped the preview's run
  // before its end, or 0; the report then shows the run up to there.
  int interrupted_by = 0;
};

}  // namespace kormix::preview
