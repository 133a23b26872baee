// Runs the built program as a separate process and collects what it wrote to
// standard output and standard error, and its exit status.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace colbin::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, when one did (POSIX)
  // Its peak resident memory, in KiB (POSIX; 0 elsewhere). The program is
  // started sharing the test's memory until it is loaded, so this is at
  // least what the test held up to then.
  long peakKiB = 0;
  // The processor time of all its threads (user and system), and the time
  // from just before its start to just after its end, in seconds (POSIX; 0
  // elsewhere).
  double cpuSeconds = 0;
  double wallSeconds = 0;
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

#ifndef _WIN32
// The same with the standard streams `closedStreams` (0, 1, 2) closed when
// the program starts, as with the shell's "<&-", ">&-" and "2>&-". What a
// closed one would have carried is not collected.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                         const std::vector<int>& closedStreams);
#endif

#ifndef _WIN32
// The program started and left running, for a test that acts on it while it
// runs (signals it, runs another beside it). Killed and waited for if the
// test has not waited for it itself.
class StartedProcess {
 public:
  StartedProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {},
                 const std::vector<int>& closedStreams = {});
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess();

  int pid() const { return pid_; }
  // Waits for the end of the program and collects what it wrote.
  ProcessResult wait();
  // The same, for at most `limit`: a program still running then is a
  // failure of the test, and is killed (SIGKILL) and waited for.
  ProcessResult waitAtMost(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  std::chrono::steady_clock::time_point started_;
  bool closedStdout_ = false;
  std::string captureDir_;
};
#endif

#ifdef _WIN32
// The program started and left running, its standard streams the null
// device, for a test that ends it as TerminateProcess does (taskkill /F, a
// crash): at once, with no handler of the program's run. Ended and waited
// for if the test has not waited for it itself.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& args);
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram();

  bool started() const { return process_ != nullptr; }
  // Whether the program has been started and has not ended yet.
  bool running() const;
  // Ends the program at once with the exit code `code` (TerminateProcess),
  // unless it has ended already, and waits for its end.
  void terminate(unsigned code);
  // Waits for the end of the program; its exit code (-1 when unknown).
  int wait();

 private:
  void* process_ = nullptr;  // a HANDLE
};
#endif

}  // namespace colbin::testing
