// POSIX console: text goes to the file descriptor as it is.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/console.h"

namespace colbin::platform {

namespace {

class FdConsole final : public Console {
 public:
  explicit FdConsole(int fd) : fd_(fd) {}
  void write(std::string_view text) override {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0 && failure_.empty()) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure_ = std::strerror(n < 0 ? errno : EIO);
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  std::string failure() const override { return failure_; }

 private:
  int fd_;
  std::string failure_;
};

// The progress line's width, read by the interruption handler.
std::atomic<std::size_t> terminalLineWidth{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

}  // namespace

void setTerminalLineWidth(std::size_t width) { terminalLineWidth.store(width, std::memory_order_relaxed); }

void clearTerminalLine() {
  // "\r", as many spaces as the line is wide, "\r": written a piece at a
  // time from a buffer of spaces, with write alone (async-signal-safe).
  static constexpr char kSpaces[] = "\r                                                                \r";
  constexpr std::size_t kRun = sizeof kSpaces - 3;  // the spaces between the two \r
  std::size_t left = terminalLineWidth.exchange(0, std::memory_order_relaxed);
  if (left == 0) return;
  if (::write(STDERR_FILENO, kSpaces, 1) < 0) return;
  while (left > 0) {
    const std::size_t n = left < kRun ? left : kRun;
    if (::write(STDERR_FILENO, kSpaces + 1, n) < 0) return;
    left -= n;
  }
  (void)::write(STDERR_FILENO, kSpaces, 1);
}

void holdStandardStreams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, the ones below being held.
    const int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

std::unique_ptr<Console> standardOutput() { return std::make_unique<FdConsole>(STDOUT_FILENO); }
void surviveClosedOutput() { std::signal(SIGPIPE, SIG_IGN); }

std::unique_ptr<Console> standardError() { return std::make_unique<FdConsole>(STDERR_FILENO); }

std::size_t standardErrorColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace colbin::platform
