/*
 * Runs a second copy of the program as a child and exchanges raw bytes with it over two pipes. The
 * parent calls start, then write and read, or waitAny to find which of several children to read
 * next; the child uses becomeWorker, put, take and quit on its own descriptors. In the parent,
 * waits are cut into short polls, so that a child's exit and the stall limit are both noticed. The
 * field reaped_ ties the parent's methods together: once a wait has collected the child, its pid
 * is neither waited for nor signalled again.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/worker_process.h"
#if defined(__linux__)
#include <sys/prctl.h>
#endif

extern char** environ;

namespace colbin::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The slice of time a wait for the work looks again whether it ended.
constexpr int kLookMillis = 100;

// Whole seconds, rounded down: 2500 ms is reported as 2 s.
std::string stalled(int stallMillis) {
  return "the HDF5 library made no progress reading it for " + std::to_string(stallMillis / 1000) +
         " s and was stopped (a damaged file can make it loop for ever)";
}

}  // namespace

#if defined(__linux__)
bool WorkerProcess::available() { return true; }
#else
// start needs /proc/self/exe, and becomeWorker the parent-death signal, both of them Linux's.
bool WorkerProcess::available() { return false; }
#endif

void WorkerProcess::becomeWorker() {
#if defined(__linux__)
  // Killed when the run ends, however it ends; a run already gone leaves
  // this process to init.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Looked at only after prctl: a parent that died before the request sends no signal, and this
  // check catches that case.
  if (::getppid() == 1) ::_exit(1);
#endif
  // A closed pipe ends it.
  ::signal(SIGPIPE, SIG_DFL);
}

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::start(const std::string& mode) {
  using R = Result<std::unique_ptr<WorkerProcess>>;
  int toWork[2];
  int fromWork[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, where a stray
  // copy of a write end would hold off end of file. The dup2 actions below give the child copies
  // at 0 and 1 without the flag.
  if (::pipe2(toWork, O_CLOEXEC) != 0) return R::failure("read", std::strerror(errno));
  if (::pipe2(fromWork, O_CLOEXEC) != 0) {
    // Kept before the closes, which may change errno.
    const int err = errno;
    ::close(toWork[0]);
    ::close(toWork[1]);
    return R::failure("read", std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, toWork[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, fromWork[1], 1);
  // What the library would say on a damaged file is not the run's to show:
  // how the work ended is the failure the run reports.
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "/proc/self/exe";
  std::string argument = mode;
  char* const argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  // Returns the error number itself rather than setting errno. The child's ends are closed here
  // straight after, whether or not it started: while the parent held fromWork[1], read would never
  // see end of file.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(toWork[0]);
  ::close(fromWork[1]);
  if (spawned != 0) {
    ::close(toWork[1]);
    ::close(fromWork[0]);
    return R::failure("read", std::string("cannot start a process to read it: ") + std::strerror(spawned));
  }
  std::unique_ptr<WorkerProcess> process(new WorkerProcess);
  process->pid_ = pid;
  process->toWork_ = toWork[1];
  process->fromWork_ = fromWork[0];
  return R{std::move(process), std::nullopt};
}

// A pipe may accept fewer bytes than asked, so it goes on from where the last write stopped. On
// false, part of the data may already have been sent.
bool WorkerProcess::put(int fd, const void* data, std::size_t size) {
  const auto* from = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, from, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WorkerProcess::take(int fd, void* data, std::size_t size) {
  auto* to = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, to, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: the other side closed before all `size` bytes came, and `data` may be
    // partly filled.
    if (n <= 0) return false;
    to += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// _exit runs no exit handlers or static destructors and flushes no stdio buffers.
void WorkerProcess::quit(int status) { ::_exit(status); }

WorkerProcess::~WorkerProcess() {
  closeFd(toWork_);
  closeFd(fromWork_);
  // A reaped pid may already belong to another process, so it must not be signalled. Otherwise the
  // wait is what keeps a zombie from being left behind.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Collects the child if no earlier wait did, then words its status_. A child killed by signal 9
// gives "the process reading it ended on signal 9 (Killed) before it was done".
std::optional<IoError> WorkerProcess::ended(const char* when) {
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  std::string why = "the process reading it ended ";
  if (WIFSIGNALED(status_)) {
    why += "on signal " + std::to_string(WTERMSIG(status_)) + " (" + ::strsignal(WTERMSIG(status_)) + ")";
  } else {
    why += "with status " + std::to_string(WEXITSTATUS(status_));
  }
  return IoError{"read", why + " " + when};
}

std::optional<IoError> WorkerProcess::read(void* data, std::size_t size, int stallMillis) {
  auto* to = static_cast<char*>(data);
  // Restarted whenever bytes arrive, so the limit is on silence, not on the whole transfer.
  auto last = std::chrono::steady_clock::now();
  while (size > 0) {
    pollfd p{fromWork_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kLookMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return IoError{"read", std::strerror(errno)};
    }
    // The exit is looked for only when the pipe is quiet, so bytes an ended child left there are
    // read first. With a limit of 250 ms, silence is noticed at the third look, after about 300
    // ms.
    if (ready == 0) {
      // Ended with nothing more to say.
      if (reaped_ || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return ended("before it was done");
      }
      const auto waited = std::chrono::steady_clock::now() - last;
      if (waited >= std::chrono::milliseconds(stallMillis)) {
        if (!reaped_) ::kill(pid_, SIGKILL);
        return IoError{"read", stalled(stallMillis)};
      }
      continue;
    }
    const ssize_t got = ::read(fromWork_, to, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError{"read", std::strerror(errno)};
    }
    if (got == 0) return ended("before it was done");
    to += got;
    size -= static_cast<std::size_t>(got);
    last = std::chrono::steady_clock::now();
  }
  return std::nullopt;
}

Result<std::size_t> WorkerProcess::waitAny(std::span<WorkerProcess* const> workers, int stallMillis) {
  std::vector<pollfd> fds;
  // Same order as `workers`, so an index into one serves for the other.
  for (const WorkerProcess* w : workers) fds.push_back(pollfd{w->fromWork_, POLLIN, 0});
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), kLookMillis);
    if (ready < 0 && errno != EINTR) return Result<std::size_t>::failure("read", std::strerror(errno));
    // After an interrupted poll, ready is -1 and revents is not to be trusted, so the scan is
    // skipped.
    for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
      if (fds[k].revents != 0) return Result<std::size_t>{k, std::nullopt};
    }
    // One that ended is looked at too: its read says how it ended.
    for (std::size_t k = 0; k < workers.size(); ++k) {
      WorkerProcess& w = *workers[k];
      // The status is stored in the worker, where its later read finds it through ended.
      if (!w.reaped_ && ::waitpid(w.pid_, &w.status_, WNOHANG) == w.pid_) w.reaped_ = true;
      if (w.reaped_) return Result<std::size_t>{k, std::nullopt};
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(stallMillis)) {
      for (WorkerProcess* w : workers) {
        // Only signalled here; each destructor still collects its own child.
        if (!w->reaped_) ::kill(w->pid_, SIGKILL);
      }
      return Result<std::size_t>::failure("read", stalled(stallMillis));
    }
  }
}

std::optional<IoError> WorkerProcess::write(const void* data, std::size_t size) {
  const auto* from = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(toWork_, from, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      // Seen only where SIGPIPE does not end the calling process: the child has closed its end of
      // the pipe.
      if (errno == EPIPE) return ended("before it was done");
      return IoError{"read", std::strerror(errno)};
    }
    from += put;
    size -= static_cast<std::size_t>(put);
  }
  return std::nullopt;
}

}  // namespace colbin::platform
