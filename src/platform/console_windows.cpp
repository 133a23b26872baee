/*
 * Sends text to the Windows standard streams, as UTF-16 to a console and as unchanged bytes to
 * anything else. A WindowsConsole asks its device which of the two it is once, at construction,
 * and each write then runs the matching loop until the device has taken everything or fails. The
 * progress line's width is kept apart from these objects, in an atomic that clearTerminalLine
 * takes and resets before writing straight to the standard error handle.
 */
#include "platform/console_windows.h"

#include "platform/windows_api.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/win32_text.h"

namespace colbin::platform {

namespace {

constexpr std::size_t kMaxBytesPerWrite = 1u << 30;  // well within a DWORD

class HandleDevice final : public ConsoleDevice {
 public:
  explicit HandleDevice(HANDLE handle) : handle_(handle) {}
  bool isConsole() override {
    DWORD mode = 0;
    // GetConsoleMode fails for a file or a pipe, so redirected output takes the byte path.
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle_, &mode) != 0;
  }
  bool writeWide(const wchar_t* text, std::size_t count, std::size_t& written) override {
    DWORD n = 0;
    const BOOL ok = ::WriteConsoleW(handle_, text, static_cast<DWORD>(count), &n, nullptr);
    written = n;
    return ok != 0;
  }
  bool writeBytes(const char* data, std::size_t size, std::size_t& written) override {
    DWORD n = 0;
    const BOOL ok = ::WriteFile(handle_, data, static_cast<DWORD>(std::min(size, kMaxBytesPerWrite)), &n, nullptr);
    written = n;
    return ok != 0;
  }
  std::string lastError() override { return describeSystemError(::GetLastError()); }

 private:
  HANDLE handle_;
};

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

std::unique_ptr<ConsoleDevice> handleDevice(void* handle) { return std::make_unique<HandleDevice>(handle); }

// device_ is declared before console_, so it is already set when isConsole is called on it. The
// floor of 2 units leaves room for a surrogate pair: with 1, writeWide would shrink a chunk to 0
// units and take that for a failure.
WindowsConsole::WindowsConsole(std::unique_ptr<ConsoleDevice> device, std::size_t maxUnitsPerWrite)
    : device_(std::move(device)),
      console_(device_->isConsole()),
      maxUnits_(std::max<std::size_t>(maxUnitsPerWrite, 2)) {}

void WindowsConsole::write(std::string_view text) {
  // The first failure sticks: later texts are dropped and failure() keeps its description.
  if (text.empty() || !failure_.empty()) return;
  if (console_) {
    writeWide(widen(text));
  } else {
    writeBytes(text);
  }
}

void WindowsConsole::writeWide(std::wstring_view text) {
  while (!text.empty()) {
    std::size_t chunk = std::min(text.size(), maxUnits_);
    // With 8192 units allowed and a high surrogate at index 8191, 8191 go now and the pair opens
    // the next chunk.
    if (chunk < text.size() && isHighSurrogate(text[chunk - 1])) --chunk;
    std::size_t written = 0;
    if (!device_->writeWide(text.data(), chunk, written) || written == 0) {
      failure_ = device_->lastError();
      return;
    }
    text.remove_prefix(std::min(written, chunk));
  }
}

void WindowsConsole::writeBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (!device_->writeBytes(bytes.data(), bytes.size(), written) || written == 0) {
      failure_ = device_->lastError();
      return;
    }
    bytes.remove_prefix(std::min(written, bytes.size()));
  }
}

std::unique_ptr<Console> standardOutput() {
  return std::make_unique<WindowsConsole>(handleDevice(::GetStdHandle(STD_OUTPUT_HANDLE)));
}

// A new file never takes the place of a missing standard handle.
void holdStandardStreams() {}

// A write to a closed pipe fails on Windows without ending the process.
void surviveClosedOutput() {}

std::unique_ptr<Console> standardError() {
  return std::make_unique<WindowsConsole>(handleDevice(::GetStdHandle(STD_ERROR_HANDLE)));
}

namespace {

// The progress line's width, read by the control handler.
std::atomic<std::size_t> terminalLineWidth{0};

}  // namespace

void setTerminalLineWidth(std::size_t width) { terminalLineWidth.store(width, std::memory_order_relaxed); }

void clearTerminalLine() {
  // Taking the width and leaving 0 makes a second call write nothing.
  const std::size_t width = terminalLineWidth.exchange(0, std::memory_order_relaxed);
  if (width == 0) return;
  std::string blank(1, '\r');
  blank.append(width, ' ');
  blank += '\r';
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), blank.data(), static_cast<DWORD>(blank.size()), &written, nullptr);
}

// The visible window, not the screen buffer, which may be far wider.
std::size_t standardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
  // Both window edges are inclusive: Left 0 and Right 119 make 120 columns.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

}  // namespace colbin::platform
