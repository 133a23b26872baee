// The Windows console writer. A console is handed UTF-16 characters, so the
// account shows right whatever the console's code page; a file or a pipe gets
// the UTF-8 bytes unchanged, the same bytes as on POSIX.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace colbin::platform {

// Where a standard handle leads. Each write may take fewer units than it was
// given; it reports how many it took.
class ConsoleDevice {
 public:
  virtual ~ConsoleDevice() = default;
  virtual bool isConsole() = 0;
  virtual bool writeWide(const wchar_t* text, std::size_t count, std::size_t& written) = 0;
  virtual bool writeBytes(const char* data, std::size_t size, std::size_t& written) = 0;
  // The system's description of the last failed write.
  virtual std::string lastError() = 0;
};

// The device behind a Win32 handle (a HANDLE): WriteConsoleW when
// GetConsoleMode accepts it, WriteFile otherwise.
std::unique_ptr<ConsoleDevice> handleDevice(void* handle);

class WindowsConsole final : public Console {
 public:
  // Units handed to the console in one call; a surrogate pair is never split.
  static constexpr std::size_t kMaxUnitsPerWrite = 8192;

  explicit WindowsConsole(std::unique_ptr<ConsoleDevice> device, std::size_t maxUnitsPerWrite = kMaxUnitsPerWrite);
  // The text is whole UTF-8 (every caller hands over complete messages), so
  // it is converted call by call.
  void write(std::string_view text) override;
  std::string failure() const override { return failure_; }

 private:
  void writeWide(std::wstring_view text);
  void writeBytes(std::string_view bytes);

  std::unique_ptr<ConsoleDevice> device_;
  bool console_;
  std::size_t maxUnits_;
  std::string failure_;
};

}  // namespace colbin::platform
