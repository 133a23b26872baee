// Console text: the running account on standard output, usage on standard
// error. Text is UTF-8; on a Windows console it is shown as Unicode whatever
// the code page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace colbin::platform {

class Console {
 public:
  virtual ~Console() = default;
  // Writes the text at once (no buffering is kept between calls).
  virtual void write(std::string_view text) = 0;
  // After a write failed (its reader gone, a full disk), the system's
  // description of the first failure; empty while every write arrived. Later
  // text is dropped.
  virtual std::string failure() const { return {}; }
};

std::unique_ptr<Console> standardOutput();
std::unique_ptr<Console> standardError();

// Makes a write to a standard stream whose reader has gone away fail, so the
// console can report it, rather than end the process (SIGPIPE on POSIX).
void surviveClosedOutput();

}  // namespace colbin::platform
