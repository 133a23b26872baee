/*
 * Converts UTF-16 bytes to UTF-8 text and back, a buffer at a time. Reading decodes a whole input
 * block into an output buffer and hands that out over as many calls as needed before reading
 * again; an odd byte or a high surrogate at the end of a block is carried into the next. Writing
 * feeds single bytes to a small state machine that gathers a code point, emits one or two units,
 * and passes the buffer on when it is nearly full. Invalid input becomes U+FFFD either way, but
 * only the reading side counts it.
 */
#include "codec/utf16.h"

#include <algorithm>
#include <cstring>

namespace colbin::codec {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

bool isHigh(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// The size is rounded down to whole units, at least one: 7 gives 6, and 1 gives 2. inputSize_ is
// declared before the buffers, so it is set by the time they are sized from it.
Utf16Source::Utf16Source(ByteSource& inner, ByteOrder order, std::uint64_t startOffset, std::size_t inputSize)
    : inner_(inner),
      order_(order),
      inputSize_(std::max<std::size_t>(2, inputSize & ~std::size_t{1})),
      input_(new unsigned char[inputSize_]),
      offset_(startOffset),
      // Every unit gives at most 3 bytes; a high surrogate left from the
      // previous block may add 3 more, and the end 3 more.
      out_(new char[inputSize_ / 2 * 3 + 9]) {}

ReadResult Utf16Source::read(char* dst, std::size_t capacity) {
  for (;;) {
    if (outBegin_ < outEnd_) {
      const std::size_t n = std::min(capacity, outEnd_ - outBegin_);
      std::memcpy(dst, out_.get() + outBegin_, n);
      outBegin_ += n;
      return ReadResult{n, std::nullopt};
    }
    // Reached only with the decoded text used up, so an end or failure comes after it, and every
    // later call repeats it.
    if (done_) return result_;
    outBegin_ = outEnd_ = 0;
    // With leftover_ at most 1 and the buffer at least 2, this asks for at least one byte.
    ReadResult r = inner_.read(reinterpret_cast<char*>(input_.get()) + leftover_, inputSize_ - leftover_);
    if (r.error) {
      // The rest of the file is unknown: a unit cut short by the failure is
      // not counted.
      done_ = true;
      result_ = std::move(r);
    } else if (r.value == 0) {
      finish(leftover_);
      done_ = true;
      result_ = ReadResult{0, std::nullopt};
    } else {
      // A block may decode to nothing, such as a single byte or a lone high surrogate; the loop
      // then reads on, since 0 bytes would pass for the end.
      decode(leftover_ + r.value);
    }
  }
}

void Utf16Source::decode(std::size_t have) {
  const unsigned char* p = input_.get();
  const int first = order_ == ByteOrder::Little ? 0 : 1;  // index of the low-order byte
  std::size_t i = 0;
  for (; i + 2 <= have; i += 2) {
    const std::uint32_t u = static_cast<std::uint32_t>(p[i + first]) | static_cast<std::uint32_t>(p[i + 1 - first])
                                                                           << 8;
    // The short way for ASCII must not be taken while a high surrogate waits, or that surrogate
    // would not be reported in its place.
    if (u < 0x80 && high_ == 0) {
      out_[outEnd_++] = static_cast<char>(u);
      continue;
    }
    const std::uint64_t at = offset_ + i;
    if (high_ != 0) {
      // For D83D then DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (isLow(u)) {
        // The ten low bits of each half, high half first.
        put(0x10000u + ((std::uint32_t{high_} & 0x3FFu) << 10) + (u & 0x3FFu));
        high_ = 0;
        continue;
      }
      // Only the waiting half is replaced; the current unit is then judged on its own, so D83D
      // 0041 gives U+FFFD and A.
      invalid(highAt_);
      high_ = 0;
    }
    if (isHigh(u)) {
      high_ = static_cast<std::uint16_t>(u);
      highAt_ = at;
    } else if (isLow(u)) {
      invalid(at);
    } else {
      put(u);
    }
  }
  // An odd byte waits at the front for the rest of its unit.
  leftover_ = have - i;
  if (leftover_ > 0) input_[0] = p[i];
  // With 5 bytes, i stops at 4: the fifth moves to the front, and offset_ becomes its file offset.
  offset_ += i;
}

void Utf16Source::finish(std::size_t have) {
  // The surrogate precedes any odd byte in the file, so reporting it first keeps firstInvalid_ the
  // earliest offset.
  if (high_ != 0) invalid(highAt_);
  high_ = 0;
  if (have > 0) invalid(offset_);  // an odd byte at the end
  leftover_ = 0;
}

void Utf16Source::invalid(std::uint64_t at) {
  if (invalid_ == 0) firstInvalid_ = at;
  ++invalid_;
  put(kReplacement);
}

void Utf16Source::put(std::uint32_t cp) {
  // No room is checked here; the constructor sized out_ for the worst block, and read() empties it
  // before each decode.
  char* o = out_.get() + outEnd_;
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | cp >> 6);
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | cp >> 12);
    *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | cp >> 18);
    *o++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  outEnd_ = static_cast<std::size_t>(o - out_.get());
}

Utf16Sink::Utf16Sink(ByteSink& inner, ByteOrder order, std::size_t outputSize)
    : inner_(inner), order_(order), outputSize_(std::max<std::size_t>(8, outputSize)), output_(new char[outputSize_]) {}

std::optional<IoError> Utf16Sink::write(const char* data, std::size_t size) {
  if (error_) return error_;
  start();
  for (std::size_t i = 0; i < size; ++i) {
    // Room for the replacement of a cut sequence and the next code point.
    if (outputSize_ - used_ < 8 && !writeOut()) return error_;
    byte(static_cast<unsigned char>(data[i]));
  }
  return std::nullopt;
}

std::optional<IoError> Utf16Sink::finish() {
  if (error_) return error_;
  start();
  // An unfinished sequence becomes one replacement, however many of its bytes had arrived.
  if (wanted_ > 0) codePoint(kReplacement);
  wanted_ = 0;
  if (used_ > 0) writeOut();
  return error_;
}

void Utf16Sink::start() {
  if (started_) return;
  started_ = true;
  // Needs no room check, as the buffer is still empty and holds at least 8 bytes.
  unit(0xFEFF);
}

void Utf16Sink::byte(unsigned char b) {
  if (wanted_ > 0) {
    if ((b & 0xC0) == 0x80) {
      cp_ = cp_ << 6 | (b & 0x3F);
      if (--wanted_ == 0) {
        // Judged once the sequence is complete: E0 80 80 gives 0, below least_, and ED A0 80 gives
        // the surrogate D800, so each becomes one U+FFFD.
        const bool valid = cp_ >= least_ && cp_ <= 0x10FFFF && !(cp_ >= 0xD800 && cp_ <= 0xDFFF);
        codePoint(valid ? cp_ : kReplacement);
      }
      return;
    }
    // The sequence was cut short: replace it, then read `b` afresh.
    wanted_ = 0;
    codePoint(kReplacement);
  }
  if (b < 0x80) {
    unit(b);
  } else if (b >= 0xC2 && b <= 0xDF) {
    cp_ = b & 0x1F;
    wanted_ = 1;
    least_ = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    cp_ = b & 0x0F;
    wanted_ = 2;
    least_ = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    cp_ = b & 0x07;
    wanted_ = 3;
    least_ = 0x10000;
  } else {
    // C0 and C1 land here because they could only begin overlong forms, and F5 upwards because
    // they would exceed 0x10FFFF.
    codePoint(kReplacement);  // a stray continuation byte, or one never used
  }
}

void Utf16Sink::codePoint(std::uint32_t cp) {
  if (cp < 0x10000) {
    unit(static_cast<std::uint16_t>(cp));
  } else {
    cp -= 0x10000;
    // For 0x1F600 the remainder is 0xF600: its top bits 0x3D give D83D, its low ten bits 0x200
    // give DE00.
    unit(static_cast<std::uint16_t>(0xD800 | cp >> 10));
    unit(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
  }
}

void Utf16Sink::unit(std::uint16_t u) {
  const char lowByte = static_cast<char>(u & 0xFF);
  const char highByte = static_cast<char>(u >> 8);
  output_[used_++] = order_ == ByteOrder::Little ? lowByte : highByte;
  output_[used_++] = order_ == ByteOrder::Little ? highByte : lowByte;
}

bool Utf16Sink::writeOut() {
  error_ = inner_.write(output_.get(), used_);
  // Emptied even on failure: the held bytes are given up, and error_ stops later calls from
  // writing.
  used_ = 0;
  return !error_;
}

}  // namespace colbin::codec
