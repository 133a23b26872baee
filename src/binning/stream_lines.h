// The lines of a byte stream, one after another, for the readers of sparse
// matrices and their names files: a buffer of whole lines refilled from the
// source, which grows only for a line longer than it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binning/byte_io.h"
#include "binning/io_error.h"

namespace colbin {

class StreamLines {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 18;

  // The lines of `ahead` (bytes already read from `source`), then of the
  // rest of `source`.
  explicit StreamLines(ByteSource& source, std::string_view ahead = {}) : source_(source), buffer_(ahead) {}

  // The next line without its line end (LF, and a CR before it), counted in
  // lineNumber(); none at the end of the stream or after a failed read
  // (then error()).
  std::optional<std::string_view> next() {
    for (;;) {
      const std::string_view held(buffer_);
      const std::size_t nl = held.find('\n', start_);
      if (nl != std::string_view::npos || ended_) {
        if (nl == std::string_view::npos && start_ == held.size()) return std::nullopt;
        const std::size_t end = nl != std::string_view::npos ? nl : held.size();
        std::string_view line = held.substr(start_, end - start_);
        start_ = nl != std::string_view::npos ? end + 1 : end;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++line_;
        return line;
      }
      refill();
    }
  }

  // The next run of whole lines as they stand in the buffer, each up to and
  // including its line feed (the stream's last line may have none), at
  // least one; none at the end of the stream or after a failed read. The
  // caller counts them (countLines) and may take them back from a point
  // on (giveBack) to read them with next().
  std::optional<std::string_view> nextLines() {
    for (;;) {
      const char* const base = buffer_.data();
      const std::string_view rest(base + start_, buffer_.size() - start_);
      const std::size_t lastNl = rest.rfind('\n');
      if (lastNl != std::string_view::npos || (ended_ && !rest.empty())) {
        const std::size_t size = ended_ ? rest.size() : lastNl + 1;
        start_ += size;
        return rest.substr(0, size);
      }
      if (ended_) return std::nullopt;
      refill();
    }
  }
  // Gives back the last `bytes` of what nextLines() gave.
  void giveBack(std::size_t bytes) { start_ -= bytes; }
  void countLines(std::int64_t lines) { line_ += lines; }

  std::int64_t lineNumber() const { return line_; }
  const std::optional<IoError>& error() const { return error_; }

 private:
  void refill() {
    buffer_.erase(0, start_);
    start_ = 0;
    const std::size_t have = buffer_.size();
    buffer_.resize(have + kBlock);
    const ReadResult r = source_.read(buffer_.data() + have, kBlock);
    buffer_.resize(have + (r.ok() ? r.value : 0));
    if (!r.ok()) error_ = r.error;
    if (!r.ok() || r.value == 0) ended_ = true;
  }

  ByteSource& source_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  std::int64_t line_ = 0;
  std::optional<IoError> error_;
};

}  // namespace colbin
