// Where the account goes. The driver writes the account's text through this
// interface; the platform layer implements it for standard output and error.
#pragma once

#include <string>
#include <string_view>

namespace colbin {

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

}  // namespace colbin
