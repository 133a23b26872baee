// Runs the built program as a separate process and collects what it wrote to
// standard output and standard error, and its exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace colbin::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status; -1 when it did not exit normally
};

struct RunOptions {
  std::string workingDir;                                // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;  // variables set for the program only
  // Standard output a pipe whose reader has gone, as with "colbin DIR | head"
  // once head has quit; SIGPIPE at its default, whatever the test runner set,
  // so the program must deal with it itself (POSIX only). The output is then
  // not collected.
  bool closedStdout = false;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options = {});

}  // namespace colbin::testing
