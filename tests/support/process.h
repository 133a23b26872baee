// Runs the built program as a separate process and collects what it wrote to
// standard output and standard error, and its exit status.
#pragma once

#include <string>
#include <vector>

namespace colbin::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status; -1 when it did not exit normally
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir = "");

}  // namespace colbin::testing
