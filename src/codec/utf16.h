// UTF-16 over the byte streams of the matrix reader: a source that yields
// the UTF-8 text of a UTF-16 source, and a sink that writes the UTF-8 it is
// given as UTF-16. Tab, CR and LF are ASCII, so the reader and writer around
// them work on the UTF-8 text unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "binning/byte_io.h"
#include "codec/formats.h"

namespace colbin::codec {

enum class ByteOrder { Little, Big };

// The UTF-8 text of the UTF-16 code units `inner` holds (its mark already
// taken off), as a stream. A unit that is not part of a valid surrogate pair,
// and an odd byte at the end, are each read as U+FFFD and counted. A failed
// read of `inner` is passed on after the text decoded before it. Memory is a
// fixed pair of buffers; `inner` must outlive it.
class Utf16Source final : public ByteSource {
 public:
  static constexpr std::size_t kDefaultInputSize = std::size_t{1} << 16;

  // `startOffset`: the offset of `inner`'s first byte in the file, for the
  // position of the first invalid unit (2, after a mark).
  Utf16Source(ByteSource& inner, ByteOrder order, std::uint64_t startOffset = 0,
              std::size_t inputSize = kDefaultInputSize);

  ReadResult read(char* dst, std::size_t capacity) override;

  // Units read as U+FFFD so far, and the file offset (from 0) of the first.
  std::int64_t invalidUnits() const { return invalid_; }
  std::uint64_t firstInvalidOffset() const { return firstInvalid_; }

 private:
  void decode(std::size_t have);
  void finish(std::size_t have);
  void invalid(std::uint64_t at);
  void put(std::uint32_t codePoint);

  ByteSource& inner_;
  ByteOrder order_;
  std::size_t inputSize_;  // even, at least 2
  std::unique_ptr<unsigned char[]> input_;
  std::size_t leftover_ = 0;     // bytes of an unfinished unit at the front of input_ (0 or 1)
  std::uint64_t offset_;         // file offset of input_[0]
  std::uint16_t high_ = 0;       // a high surrogate waiting for its low half, or 0
  std::uint64_t highAt_ = 0;     // its file offset
  std::unique_ptr<char[]> out_;  // decoded UTF-8 not yet delivered
  std::size_t outBegin_ = 0;
  std::size_t outEnd_ = 0;
  bool done_ = false;  // `inner` has ended; result_ says how
  ReadResult result_;
  std::int64_t invalid_ = 0;
  std::uint64_t firstInvalid_ = 0;
};

// Writes the mark of `order` first, then the UTF-8 it is given as UTF-16 of
// that order; a code point may be split across writes. Bytes that are not
// valid UTF-8 (never the case for text a Utf16Source decoded) are written as
// U+FFFD. finish() writes what is held and the mark if nothing was written.
// Once a write to `inner` fails, `inner` is not called again and every later
// call reports the failure. `inner` must outlive it.
class Utf16Sink final : public EncoderSink {
 public:
  static constexpr std::size_t kDefaultOutputSize = std::size_t{1} << 16;

  Utf16Sink(ByteSink& inner, ByteOrder order, std::size_t outputSize = kDefaultOutputSize);

  std::optional<IoError> write(const char* data, std::size_t size) override;
  // Ends an unfinished UTF-8 sequence as U+FFFD and hands everything to
  // `inner`. Call once, last.
  std::optional<IoError> finish() override;

 private:
  void start();
  void unit(std::uint16_t u);
  void codePoint(std::uint32_t cp);
  void byte(unsigned char b);
  bool writeOut();

  ByteSink& inner_;
  ByteOrder order_;
  std::size_t outputSize_;  // at least 8
  std::unique_ptr<char[]> output_;
  std::size_t used_ = 0;
  bool started_ = false;
  // The UTF-8 sequence being read: the code point so far, the continuation
  // bytes still wanted, and the least value it may have (less is overlong).
  std::uint32_t cp_ = 0;
  int wanted_ = 0;
  std::uint32_t least_ = 0;
  std::optional<IoError> error_;
};

}  // namespace colbin::codec
