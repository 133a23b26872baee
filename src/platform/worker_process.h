// Work done in a process of its own, for a library that a damaged input can
// send into a loop it never leaves (HDF5): the work is this program started
// again (the same executable, with one argument naming the work), its
// standard input and output two pipes to the run, and the run stops waiting
// for it, and ends it, when it says nothing for a time. A crash of the work
// is a failure of that input too, never of the run. A new program rather
// than a copy of this one (fork): a copy of a process of many threads holds
// every lock one of them held, the allocator's among them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "binning/io_error.h"

namespace colbin::platform {

class WorkerProcess {
 public:
  // Whether work can run in a process of its own on this system (Linux,
  // where the program can start itself again).
  static bool available();
  // Starts this program again with the one argument `mode`, its standard
  // input and output the two pipes.
  static Result<std::unique_ptr<WorkerProcess>> start(const std::string& mode);
  // Called first by the work's process: it ends with the run.
  static void becomeWorker();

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
