// Runs a program the way a user or a batch job would: in a given directory,
// with a given argv and environment, its standard input and output each on a
// pseudo-terminal, a pipe, a file or /dev/null; types keys or sends signals
// at chosen moments, captures every output byte and how the process ended.
// A timeout kills the program, so no test can hang.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kormix::testing {

enum class Input { Terminal, Pipe, File, Null };
enum class Output { Terminal, Pipe, File };

// One moment of an interaction: wait for something, then act.
struct Step {
  // Wait until this text has appeared in the output (after the previous
  // step's match); empty: no wait.
  std::string wait_for;
  // Then also wait until the program has switched the terminal's echo and
  // canonical mode off (it is waiting for a key).
  bool wait_for_key_wait = false;
  // Then type these bytes (on the terminal, or into the input pipe).
  std::string send;
  // Then send this signal to the program (0: none).
  int signal = 0;
  // Keep typing send every 100 ms until the program ends (a key typed while
  // the program still discards typed-ahead input is lost); later steps are
  // not reached.
  bool repeat = false;
};

struct RunOptions {
  std::string program;                  // path of the executable
  std::vector<std::string> arguments;   // argv[1] onwards (argv[0] is the program's file name)
  std::vector<std::string> environment; // "NAME=value"; exactly these entries (see environment_with)
  std::string directory = ".";          // the working directory
  Input input = Input::Pipe;
  std::string input_data;               // Pipe: written to it, then it is closed; File: the file's path
  Output output = Output::Pipe;
  std::string output_path;              // File: where standard output goes (created or truncated)
  std::vector<Step> steps;
  std::chrono::milliseconds timeout{20000};
};

struct RunResult {
  std::string output;        // standard output bytes (pipe or terminal); empty for a file
  std::string terminal;      // everything the terminal showed when only input is on it
  std::string error;         // standard error bytes
  bool exited = false;       // ended through exit
  int exit_code = -1;
  int signal = 0;            // the signal that ended it, or 0
  bool timed_out = false;    // killed by the runner after the timeout
  int steps_done = 0;        // how many steps were reached
  bool terminal_restored = true;  // the terminal settings after the run equal those before
  std::string failure;       // why the program could not be started, if it could not
};

// Ignores SIGPIPE in the calling process (the program may end without
// reading its input pipe). Not for concurrent use from several threads.
RunResult run_program(const RunOptions& options);

// This process's environment with the given "NAME=value" entries put in
// (replacing entries of the same name) and the names in remove taken out.
std::vector<std::string> environment_with(const std::vector<std::string>& entries,
                                          const std::vector<std::string>& remove = {});

}  // namespace kormix::testing
