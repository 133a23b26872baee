// Stand-ins for the console, the clock, seeds and byte streams, so the core
// runs in-process with everything it sees under the test's control.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binning/byte_io.h"
#include "binning/clock.h"
#include "binning/console.h"
#include "binning/matrix_reader.h"
#include "binning/seeds.h"
#include "driver/account.h"

namespace colbin::testing {

class CapturedConsole final : public Console {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The reader's header listener as the account has it: the echo's text, as
// the account writes it, and every header and bin table it was told.
class CapturedEcho final : public HeaderListener {
 public:
  void headerRead(const HeaderFacts& facts, std::string_view header, const BinTable& bins) override {
    text_ += headerEchoText(facts, bins);
    headers.emplace_back(header);
    tables.push_back(bins);
  }
  const std::string& text() const { return text_; }
  std::vector<std::string> headers;
  std::vector<BinTable> tables;

 private:
  std::string text_;
};

// A clock that reads `now` every time (or steps by `step`) and counts pauses.
// Safe to share between threads, as the batch's clock is.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t now = 1'700'000'000'000'000'000, std::int64_t step = 0) : now_(now), step_(step) {}
  std::int64_t wallNanos() override { return now_.fetch_add(step_); }
  void pauseNanosecond() override { ++pauses_; }
  int pauses() const { return pauses_; }

 private:
  std::atomic<std::int64_t> now_;
  std::int64_t step_;
  std::atomic<int> pauses_ = 0;
};

// Seeds 1, 2, 3, ... in the order asked, recording which bins asked.
class CountingSeeds final : public SeedSource {
 public:
  void startFile(std::string_view /*name*/) override {}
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
    ++reads_;
    if (pos_ >= failAfter_) return ReadResult::failure("read", "Input/output error");
    const std::size_t n = std::min({capacity, chunk_, data_.size() - pos_, failAfter_ - pos_});
    if (n > 0) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return ReadResult{n, std::nullopt};
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t failAfter_;
  std::size_t pos_ = 0;
  // Counted by whichever thread reads, and looked at by the test's: a
  // read-ahead thread may still be inside its last read once its owner is
  // gone.
  std::atomic<int> reads_{0};
};

// A file whose rest is taken in place, as a mapped one is: the first
// `handedOut` bytes count as read already (a header, say), further reads
// give `chunk` bytes at a time, and the rest is given in place when it is at
// least what is asked. `shrunkTo`: the file shrank to that many bytes under
// the reader, so the bytes past it were not its own (check says so). Every
// call of taken is kept, to be looked at after the run.
class MappedMemorySource final : public ByteSource, private MappedInput {
 public:
  explicit MappedMemorySource(std::string data, std::size_t handedOut = 0, std::size_t chunk = SIZE_MAX,
                              std::size_t shrunkTo = SIZE_MAX)
      : data_(std::move(data)), pos_(handedOut), chunk_(chunk), shrunkTo_(shrunkTo) {}
  ReadResult read(char* dst, std::size_t capacity) override {
    const std::size_t n = std::min({capacity, chunk_, data_.size() - pos_});
    if (n > 0) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return ReadResult{n, std::nullopt};
  }
  std::optional<MappedRest> mappedRest(std::size_t atLeast) override {
    if (given_ || data_.size() - pos_ < std::max<std::size_t>(atLeast, 1)) return std::nullopt;
    given_ = true;
    return MappedRest{std::string_view(data_).substr(pos_), pos_, this};
  }
  bool given() const { return given_; }
  // The offsets every call of taken and of done was given, in order.
  const std::vector<std::size_t>& takenCalls() const { return taken_; }
  const std::vector<std::size_t>& doneCalls() const { return done_; }

 private:
  void taken(const char* end) override { taken_.push_back(static_cast<std::size_t>(end - data_.data())); }
  void done(const char* end) override { done_.push_back(static_cast<std::size_t>(end - data_.data())); }
  std::optional<IoError> check(const char* end) const override {
    if (static_cast<std::size_t>(end - data_.data()) <= shrunkTo_) return std::nullopt;
    return IoError{"read", "the file shrank while it was read"};
  }

  std::string data_;
  std::size_t pos_;
  std::size_t chunk_;
  std::size_t shrunkTo_;
  bool given_ = false;
  std::vector<std::size_t> taken_;
  std::vector<std::size_t> done_;
};

// A regular file whose rest is read by offset, by any thread: the first
// `handedOut` bytes count as read already (a header, say), further reads give
// `chunk` bytes at a time. `shrunkTo`: once the reader has taken bytes past
// it, the file has shrunk to that many bytes. A read gives no byte at or
// past `failAt`: one that starts there fails. Every call of taken is kept.
class PositionalMemorySource final : public ByteSource, private PositionalInput {
 public:
  explicit PositionalMemorySource(std::string data, std::size_t handedOut = 0, std::size_t chunk = SIZE_MAX,
                                  std::size_t shrunkTo = SIZE_MAX, std::size_t failAt = SIZE_MAX)
      : data_(std::move(data)), pos_(handedOut), chunk_(chunk), shrunkTo_(shrunkTo), failAt_(failAt) {}
  ReadResult read(char* dst, std::size_t capacity) override {
    ReadResult r = readAt(dst, capacity, pos_);
    pos_ += r.value;
    return r;
  }
  std::optional<PositionalRest> positionalRest() override {
    if (given_) return std::nullopt;
    given_ = true;
    return PositionalRest{pos_, this};
  }
  bool given() const { return given_; }
  const std::vector<std::uint64_t>& takenCalls() const { return taken_; }

 private:
  ReadResult readAt(char* dst, std::size_t capacity, std::uint64_t offset) override {
    const std::size_t size = shrunk_.load() ? std::min(shrunkTo_, data_.size()) : data_.size();
    if (offset >= failAt_) return ReadResult::failure("read", "Input/output error");
    if (offset >= size) return {};
    const std::size_t n = std::min(
        {capacity, chunk_, size - static_cast<std::size_t>(offset), failAt_ - static_cast<std::size_t>(offset)});
    std::memcpy(dst, data_.data() + offset, n);
    return ReadResult{n, std::nullopt};
  }
  void taken(std::uint64_t end) override {
    taken_.push_back(end);
    if (end > shrunkTo_) shrunk_.store(true);
  }

  std::string data_;
  std::size_t pos_;
  std::size_t chunk_;
  std::size_t shrunkTo_;
  std::size_t failAt_;
  bool given_ = false;
  std::atomic<bool> shrunk_{false};
  std::vector<std::uint64_t> taken_;
};

// Collects what is written; optionally fails once `failAfter` bytes are in.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  std::optional<IoError> write(const char* data, std::size_t size) override {
    ++writes_;
    if (bytes_.size() + size > failAfter_) return IoError{"write", "No space left on device"};
    bytes_.append(data, size);
    return std::nullopt;
  }
  const std::string& bytes() const { return bytes_; }
  int writes() const { return writes_; }

 private:
  std::size_t failAfter_;
  std::string bytes_;
  int writes_ = 0;
};

}  // namespace colbin::testing
