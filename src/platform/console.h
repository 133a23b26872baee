// Console text: the running account on standard output, usage on standard
// error. Text is UTF-8; on a Windows console it is shown as Unicode whatever
// the code page.
#pragma once

#include <memory>
#include <string_view>

namespace colbin::platform {

class Console {
 public:
  virtual ~Console() = default;
  // Writes the text at once (no buffering is kept between calls).
  virtual void write(std::string_view text) = 0;
};

std::unique_ptr<Console> standardOutput();

// Makes a write to a standard stream whose reader has gone away fail, as the
// console then drops it, rather than end the process (SIGPIPE on POSIX).
void surviveClosedOutput();
std::unique_ptr<Console> standardError();

}  // namespace colbin::platform
