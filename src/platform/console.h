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
std::unique_ptr<Console> standardError();

}  // namespace colbin::platform
