// No work in a process of its own on Windows: the one user of it, the HDF5
// reader, is not in the Windows build.
#include "platform/worker_process.h"

#include <cstdlib>

namespace colbin::platform {

// Answers false with no probing of the system, and the operations below that can report failure do
// so at once, leaving their arguments unused.
bool WorkerProcess::available() { return false; }

// Returns to its caller, which carries on as the ordinary process.
void WorkerProcess::becomeWorker() {}

// Starts nothing whatever the mode, so a caller gets the failure and no worker to own.
Result<std::unique_ptr<WorkerProcess>> WorkerProcess::start(const std::string& mode) {
  static_cast<void>(mode);
  return Result<std::unique_ptr<WorkerProcess>>::failure("read", "no process of its own on this system");
}

bool WorkerProcess::put(int fd, const void* data, std::size_t size) {
  static_cast<void>(fd);
  static_cast<void>(data);
  static_cast<void>(size);
  return false;
}

// The buffer is left unwritten, so its contents mean nothing after the false.
bool WorkerProcess::take(int fd, void* data, std::size_t size) {
  static_cast<void>(fd);
  static_cast<void>(data);
  static_cast<void>(size);
  return false;
}

// std::exit runs atexit handlers and static destructors, but not those of locals still on the
// stack.
void WorkerProcess::quit(int status) { std::exit(status); }

WorkerProcess::~WorkerProcess() = default;

std::optional<IoError> WorkerProcess::read(void* data, std::size_t size, int stallMillis) {
  static_cast<void>(data);
  static_cast<void>(size);
  static_cast<void>(stallMillis);
  return IoError{"read", "no process of its own on this system"};
}

// Fails without waiting, even for an empty span.
Result<std::size_t> WorkerProcess::waitAny(std::span<WorkerProcess* const> workers, int stallMillis) {
  static_cast<void>(workers);
  static_cast<void>(stallMillis);
  return Result<std::size_t>::failure("read", "no process of its own on this system");
}

std::optional<IoError> WorkerProcess::write(const void* data, std::size_t size) {
  static_cast<void>(data);
  static_cast<void>(size);
  return IoError{"read", "no process of its own on this system"};
}

// An engaged optional means failure; here the caller's text becomes the message.
std::optional<IoError> WorkerProcess::ended(const char* when) { return IoError{"read", when}; }

}  // namespace colbin::platform
