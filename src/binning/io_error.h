// The one failure value of colbin. Every call that can fail (a platform call,
// a read, a write, a decompression) says so the same way: what it was doing
// and the system's description of why it could not. The account turns it
// into the message the user reads.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace colbin {

struct IoError {
  std::string op;           // "open", "read", "write", "close", "Readdir", "FindNextFile"
  std::string description;  // the system's own words for the failure
};

// A value, or the failure that kept it from being had.
template <class T>
struct Result {
  T value{};
  std::optional<IoError> error;

  bool ok() const { return !error; }
  static Result failure(std::string op, std::string description) {
    Result r;
    r.error = IoError{std::move(op), std::move(description)};
    return r;
  }
};

}  // namespace colbin
