// Stand-ins for the console, the clock, seeds and byte streams, so the core
// runs in-process with everything it sees under the test's control.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "binning/byte_io.h"
#include "binning/seeds.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace colbin::testing {

class CapturedConsole final : public platform::Console {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A clock that reads `now` every time (or steps by `step`) and counts pauses.
class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(std::int64_t now = 1'700'000'000'000'000'000, std::int64_t step = 0)
      : now_(now), step_(step) {}
  std::int64_t wallNanos() override {
    const std::int64_t t = now_;
    now_ += step_;
    return t;
  }
  void pauseNanosecond() override { ++pauses_; }
  int pauses() const { return pauses_; }

 private:
  std::int64_t now_;
  std::int64_t step_;
  int pauses_ = 0;
};

// Seeds 1, 2, 3, ... in the order asked, recording which bins asked.
class CountingSeeds final : public SeedSource {
 public:
  std::uint64_t seedForBin(std::int64_t bin) override {
    bins_.push_back(bin);
    return static_cast<std::uint64_t>(bins_.size());
  }
  const std::vector<std::int64_t>& bins() const { return bins_; }

 private:
  std::vector<std::int64_t> bins_;
};

// Bytes from memory, at most `chunk` per read; optionally a failed read once
// `failAfter` bytes have been given.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = SIZE_MAX, std::size_t failAfter = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk), failAfter_(failAfter) {}
  ReadResult read(char* dst, std::size_t capacity) override {
    ReadResult r;
    ++reads_;
    if (pos_ >= failAfter_) {
      r.status = ReadResult::Status::Failed;
      r.error = "Input/output error";
      return r;
    }
    const std::size_t n = std::min({capacity, chunk_, data_.size() - pos_, failAfter_ - pos_});
    if (n == 0) {
      r.status = ReadResult::Status::End;
      return r;
    }
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    r.status = ReadResult::Status::Data;
    r.bytes = n;
    return r;
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t failAfter_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

// Collects what is written; optionally fails once `failAfter` bytes are in.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  bool write(const char* data, std::size_t size) override {
    ++writes_;
    if (bytes_.size() + size > failAfter_) return false;
    bytes_.append(data, size);
    return true;
  }
  const std::string& bytes() const { return bytes_; }
  int writes() const { return writes_; }

 private:
  std::size_t failAfter_;
  std::string bytes_;
  int writes_ = 0;
};

}  // namespace colbin::testing
