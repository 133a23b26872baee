// What the fuzz targets share: a cursor that takes parameters from the front
// of a fuzz input, and the check that stops on a wrong result.
//
// The targets are plain functions, so the same code runs under libFuzzer
// (tests/fuzz/libfuzzer_main.cpp, where a failed check aborts and the input
// is kept as a crash) and in the unit suite over the committed corpora and
// regression inputs (tests/unit/fuzz_replay_test.cpp, where it throws).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace colbin::fuzz {

// Reports a check that failed. Defined by whichever program runs the target.
[[noreturn]] void fail(const char* target, const std::string& what);

// Fails with the text `what()` gives, made only when the check fails.
template <class Describe>
void check(bool ok, const char* target, Describe&& what) {
  if (!ok) fail(target, what());
}

// Parameters off the front of the input; a byte asked for past the end reads
// as 0, so every input, however short, is a valid one.
class ByteCursor {
 public:
  ByteCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // The bytes not yet taken.
  std::string_view rest() const {
    return pos_ < size_ ? std::string_view(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_)
                        : std::string_view();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The targets; each returns 0 (libFuzzer's "keep going").
int matrixReaderTarget(const std::uint8_t* data, std::size_t size);
int countParseTarget(const std::uint8_t* data, std::size_t size);
int scanKernelsTarget(const std::uint8_t* data, std::size_t size);
int gzipReaderTarget(const std::uint8_t* data, std::size_t size);

}  // namespace colbin::fuzz
