/*
 * Starts a program with posix_spawn, its output going to files in a fresh temporary directory, and
 * reads those files back once it has ended. Two fields carry the state between the calls: a
 * positive pid_ is a child still to be waited for, a non-empty captureDir_ is output still to be
 * read and removed. wait() clears both, so a second call returns a default result. waitAtMost()
 * and the destructor end in wait() too, which leaves a single place that collects the child.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace colbin::testing {

namespace {

// This process's environment with `overrides` set on top.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" keeps a longer name apart: an override of COLBIN does not drop COLBIN_KERNELS=x.
    for (const auto& [name, value] : overrides) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged until the spawn; the
// null at the end is how argv and envp are terminated.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

StartedProcess::StartedProcess(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options, const std::vector<int>& closedStreams)
    : closedStdout_(options.closedStdout) {
  // The capture files live in a directory of their own, removed by wait().
  std::string pattern = (std::filesystem::temp_directory_path() / "colbin-capture-XXXXXX").string();
  // mkdtemp writes the final name over the X's of `pattern`. On failure pid_ stays -1 and
  // captureDir_ empty, so wait() has nothing to do.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a capture directory";
    return;
  }
  captureDir_ = pattern;
  const std::string outPath = captureDir_ + "/out", errPath = captureDir_ + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeEnds[2] = {-1, -1};
  auto closed = [&](int fd) {
    return std::find(closedStreams.begin(), closedStreams.end(), fd) != closedStreams.end();
  };
  // A stream listed in closedStreams wins over closedStdout.
  if (closed(1)) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (options.closedStdout && ::pipe(pipeEnds) == 0) {
    ::close(pipeEnds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (closed(2)) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Unless closed here, standard input is the test's own.
  if (closed(0)) posix_spawn_file_actions_addclose(&actions, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SIGPIPE at its default, whatever the test runner set, and the
  // interruptions too, so that the program meets them as from a shell.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without this flag the set is not applied, and a signal the test runner ignores would stay
  // ignored through exec.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // The working directory is set through a shell-free trampoline: env -C.
  std::vector<std::string> argvText;
  // env changes directory and then becomes the program, so pid_ is still the program's. If the
  // program cannot be started there, that shows as env's exit status, not as a failed spawn.
  if (!options.workingDir.empty()) argvText = {"/usr/bin/env", "-C", options.workingDir};
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argvText);
  std::vector<std::string> envText = environmentWith(options.env);
  std::vector<char*> envp = pointersTo(envText);

  pid_t pid = 0;
  started_ = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) == 0) {
    pid_ = pid;
  } else {
    ADD_FAILURE() << "cannot start " << program;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Kept open until now because the child's dup2 needs it.
  if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
}

StartedProcess::~StartedProcess() {
  // The check matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  wait();
}

ProcessResult StartedProcess::wait() {
  ProcessResult result;
  if (pid_ > 0) {
    int wstatus = 0;
    struct rusage usage {};
    ::wait4(pid_, &wstatus, 0, &usage);
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // The number may be reused once the child is collected, so it must not be signalled or waited
    // for again.
    pid_ = -1;
    result.peakKiB = usage.ru_maxrss;
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // A program ended by SIGKILL leaves status at -1 and signal at 9.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  }
  // Outside the pid_ check, so that the directory goes even when the start failed.
  if (!captureDir_.empty()) {
    if (!closedStdout_) result.out = readFile(captureDir_ + "/out");
    result.err = readFile(captureDir_ + "/err");
    std::error_code ec;
    std::filesystem::remove_all(captureDir_, ec);
    captureDir_.clear();
  }
  return result;
}

ProcessResult StartedProcess::waitAtMost(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    // WNOWAIT leaves the ended program to wait() to collect.
    siginfo_t info{};
    // While the program runs, waitid returns 0 and leaves si_pid at 0.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
    // Tested after the look at the child, so even a limit of 0 accepts a program that has already
    // ended.
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the program was still running after " << limit.count() << " ms";
      ::kill(pid_, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return wait();
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  // The temporary is destroyed after wait() has cleared its state, so its destructor finds nothing
  // left to kill or collect.
  return StartedProcess(program, args, options).wait();
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                         const std::vector<int>& closedStreams) {
  return StartedProcess(program, args, options, closedStreams).wait();
}

}  // namespace colbin::testing
