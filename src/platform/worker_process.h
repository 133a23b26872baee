// Work done in a process of its own, for a library that a damaged input can
// send into a loop it never leaves (HDF5): the work talks to the run
// through two pipes, and the run stops waiting for it, and ends it, when it
// says nothing for a time. A crash of the work is a failure of that input
// too, never of the run.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "binning/io_error.h"

namespace colbin::platform {

class WorkerProcess {
 public:
  // What the work gets: the pipe it reads the run's words from, and the
  // one it writes its own to (file descriptors). Its return value is the
  // process's exit status.
  using Work = std::function<int(int fromRun, int toRun)>;

  // Whether work can run in a process of its own on this system (POSIX).
  static bool available();
  // Starts `work` in a process of its own: a copy of this one (fork), that
  // takes no signal handler of the run's, dies with it, and never returns
  // into the run's code.
  static Result<std::unique_ptr<WorkerProcess>> start(const Work& work);

  // The work's side of its pipes: writes all of `size` bytes to `fd`, and
  // reads all of `size` bytes from it; false when the pipe fails or ends.
  static bool put(int fd, const void* data, std::size_t size);
  static bool take(int fd, void* data, std::size_t size);
  // Ends the work's process at once, with `status`.
  [[noreturn]] static void quit(int status);

  // Ends the process (SIGKILL) unless it has ended, and waits for it.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Reads `size` bytes the work wrote. Fails when it says nothing for
  // `stallMillis` milliseconds (then it is ended), or ends, or its pipe
  // fails, the description saying which.
  std::optional<IoError> read(void* data, std::size_t size, int stallMillis);
  // Waits until one of `workers` has written something, or ended: its
  // place in the list. Fails when none says anything for `stallMillis`
  // milliseconds (then every one of them is ended).
  static Result<std::size_t> waitAny(std::span<WorkerProcess* const> workers, int stallMillis);
  // Writes `size` bytes for the work to read.
  std::optional<IoError> write(const void* data, std::size_t size);

 private:
  WorkerProcess() = default;
  std::optional<IoError> ended(const char* when);
  int pid_ = -1;
  int toWork_ = -1;
  int fromWork_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // its wait status, once reaped
};

}  // namespace colbin::platform
