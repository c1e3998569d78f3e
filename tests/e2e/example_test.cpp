// The bundled example and the demo script that shows it.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>

#include "e2e/fixture.h"

namespace kormix::e2e {
namespace {

namespace fs = std::filesystem;
using Listing = std::vector<std::string>;

// Checks the bundled example twice: by sweeping a copy of it directly, and by running the demo
// script and searching its printed text. Both rely on the same four recorded names, which make a
// record of 49 bytes. The example directory is only ever copied from, because a sweep deletes
// files.
const fs::path kExample = fs::path(KORMIX_SOURCE_DIR) / "examples" / "sweep";
// The lines take 11 + 11 + 13 + 14 = 49 bytes, the size the listing below expects; od prints it as
// octal 61.
const std::string kExpectedRecord = "EMPTY.TXT\r\nStale.Log\r\nSCRATCH.TMP\r\nLOGS\\OLD.LOG\r\n";

class ExampleTest : public KormixTest {};

TEST_F(ExampleTest, TheSweepDoesWhatTheExampleSays) {
  fs::copy(kExample, dir().path(), fs::copy_options::recursive);

  RunResult result = run();

  EXPECT_EQ(escaped(result.output), "");
  EXPECT_EQ(bytes_of("filekill.lst"), escaped(kExpectedRecord));
  EXPECT_EQ(dir().listing(),
            (Listing{"Files.lst 77", "filekill.lst 49", "logs/", "logs/today.log 31", "report.dat 53"}));
}

TEST_F(ExampleTest, TheDemoShowsTheRunAndLeavesTheCheckoutAlone) {
  TempDir before;
  fs::copy(kExample, before.path(), fs::copy_options::recursive);

  // Variables inherited from the caller could add an echo, remap drives or stop the start-up, so
  // they are removed. Standard error is merged in to show up in failure messages.
  std::string command = "env -u NO87 -u KORMIX_DRIVES -u KORMIX_DOS_VERSION KORMIX='" KORMIX_BINARY "' bash '" KORMIX_SOURCE_DIR "/scripts/demo.sh' 2>&1";
  // The deleter closes the pipe if the test returns early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
  // release() gives up ownership, so the pipe is not closed a second time; closing it here yields
  // the exit status.
  int status = pclose(pipe.release());

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  for (const char* expected : {"kormix printed nothing.", "Exit code: 0", "filekill.lst (od -c):",
                               "  report.dat               53 bytes", "  stale.log                 0 bytes",
                               // filekill.lst: 49 bytes (octal 61), CR LF visible
                               "0000000   E   M   P   T   Y   .   T   X   T  \\r  \\n   S   t   a   l   e",
                               "  0000061"}) {
    EXPECT_NE(output.find(expected), std::string::npos) << "missing \"" << expected << "\" in:\n" << output;
  }
  // The run happened in a copy.
  TempDir now;
  fs::copy(kExample, now.path(), fs::copy_options::recursive);
  EXPECT_EQ(now.listing(), before.listing());
}

}  // namespace
}  // namespace kormix::e2e
