// Runs the real kormix binary in a directory of its own and captures what it
// prints, as a user's batch job or terminal session would see it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kormix::e2e {

// A fresh directory under the system's temporary directory, removed again
// (with everything in it) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes bytes to the file name (relative to the directory), making parent
  // directories as needed.
  void write(std::string_view name, std::string_view bytes) const;
  void make_dir(std::string_view name) const;
  // The file's bytes, or nothing when it does not exist or is not a file.
  std::optional<std::string> read(std::string_view name) const;
  bool exists(std::string_view name) const;
  // Every entry below the directory as "name" or "dir/" with the size of each
  // file, sorted: a compact picture to compare before and after a run.
  // (links as "name -> target", other special entries as "name (special)").
  std::vector<std::string> listing() const;

 private:
  std::filesystem::path path_;
};

// Where a standard handle of the child is connected.
enum class Stream {
  Terminal,  // the slave side of a pseudo-terminal (stdin and stdout share one)
  Pipe,      // stdout: a pipe that the runner drains; stdin: a pipe holding input_data
  File,      // a regular file outside the run's directory (stdin: holding input_data)
  Null,      // stdin only: /dev/null
  Closed,    // stdout only: a pipe whose reading end is already closed
};

struct RunOptions {
  std::vector<std::string> arguments;
  // Environment entries beyond PATH (the runner starts from an otherwise
  // empty environment so the caller's NO87 or KORMIX_DRIVES cannot leak in).
  std::vector<std::string> environment;
  Stream input = Stream::Null;
  std::string input_data;  // what a Pipe or File on stdin holds
  Stream output = Stream::Pipe;
  // Terminal input: once the output contains wait_for, the runner keeps
  // typing key until the child ends (keys typed before the program discards
  // its typed-ahead input are lost, as on DOS).
  std::string wait_for;
  char key = ' ';
  // After wait_for has appeared, the runner first checks that the child is
  // still waiting this long before it types anything.
  std::chrono::milliseconds quiet_before_key{0};
  std::chrono::milliseconds timeout{10000};
  // When set, the runner sends this signal once the child has run this long
  // (counted from the moment the output first holds signal_when, if given).
  int send_signal = 0;
  std::chrono::milliseconds signal_after{0};
  std::string signal_when;
  // When set, signal_after counts from the first entry the child deletes in
  // its directory (seen through inotify), not from the start.
  bool signal_at_first_delete = false;
  // Resource limits of the child (RLIMIT_FSIZE in bytes, RLIMIT_NOFILE).
  std::optional<unsigned long> file_size_limit;
  std::optional<unsigned long> descriptor_limit;
};

struct RunResult {
  std::string output;  // the bytes written to stdout (pipe or terminal)
  std::string errors;  // the bytes written to stderr
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  bool timed_out = false;
  // wait_for had appeared and the child was still running after quiet_before_key.
  bool waited_for_key = false;
  // On a terminal: its settings after the run equal those before it.
  bool terminal_restored = true;
};

// Runs the binary with cwd = directory.
RunResult run_kormix(const std::filesystem::path& directory, const RunOptions& options);

// The report line the error road prints, split into its parts.
struct Report {
  std::string message;
  std::string address;  // "SSSS:OOOO"
  std::string offset;   // "OOOO"
};

// Parses output that must be exactly one report (CR LF, message, " in module
// KORMIX1  at address ", 4 hex, ":", 4 hex, CR LF); nothing when it is not.
std::optional<Report> parse_report(std::string_view output);

// Makes bytes readable in a failure message (CR as \r, control bytes as \xNN).
std::string escaped(std::string_view bytes);

}  // namespace kormix::e2e
