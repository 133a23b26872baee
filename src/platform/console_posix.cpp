// POSIX console: text goes to the file descriptor as it is.
#include <sys/ioctl.h>
#include <unistd.h>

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

}  // namespace

std::unique_ptr<Console> standardOutput() { return std::make_unique<FdConsole>(STDOUT_FILENO); }
void surviveClosedOutput() { std::signal(SIGPIPE, SIG_IGN); }

std::unique_ptr<Console> standardError() { return std::make_unique<FdConsole>(STDERR_FILENO); }

std::size_t standardErrorColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace colbin::platform
