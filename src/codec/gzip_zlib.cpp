// The zlib backend: the only one of Windows builds (linked statically), and
// a second one on Linux, where the tests hold the two to the same results.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "codec/gzip_backend.h"

namespace colbin::codec {

namespace {

// Continues the running checksum `crc`, so text may be fed in pieces: each step's result seeds the
// next. With `size` 0 the loop is skipped and `crc` comes back unchanged.
std::uint32_t zlibCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  // zlib takes 32-bit lengths.
  while (size > 0) {
    const std::size_t n = std::min(size, kMaxStep);
    crc = static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(n)));
    data += n;
    size -= n;
  }
  return crc;
}

// Built byte by byte, so the result depends neither on the host's byte order nor on alignment: 01
// 02 00 00 gives 1 + 2 * 256 = 513.
std::uint32_t littleEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Works in two phases that may each span several calls: zlib inflates the deflate data while the
// checksum and length are kept, then `inTrailer_` is set and the 8 trailer bytes are gathered and
// compared with them.
class ZlibInflater final : public MemberInflater {
 public:
  ZlibInflater() {
    // Raw deflate (negative window bits): the gzip framing is ours.
    if (inflateInit2(&z_, -15) != Z_OK) throw std::bad_alloc();
  }
  ~ZlibInflater() override { inflateEnd(&z_); }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  // Readies the object for another member while keeping zlib's allocated state. The old bytes of
  // `trailer_` may stay, since `trailerHave_` says how many count.
  void reset() override {
    inflateReset(&z_);
    inTrailer_ = false;
    trailerHave_ = 0;
    crc_ = 0;
    size_ = 0;
    error_.clear();
  }

  // Both sizes must fit zlib's `uInt`, or the casts below would cut them.
  Step inflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize) override {
    Step s;
    if (!inTrailer_) {
      z_.next_in = const_cast<Bytef*>(in);  // zlib does not write to it
      z_.avail_in = static_cast<uInt>(inSize);
      z_.next_out = out;
      z_.avail_out = static_cast<uInt>(outSize);
      const int ret = ::inflate(&z_, Z_NO_FLUSH);
      s.consumed = inSize - z_.avail_in;
      s.produced = outSize - z_.avail_out;
      crc_ = zlibCrc32(crc_, out, s.produced);
      size_ += static_cast<std::uint32_t>(s.produced);  // modulo 2^32, as the trailer holds it
      if (ret == Z_MEM_ERROR) throw std::bad_alloc();
      if (ret == Z_STREAM_END) {
        // No return here: the input left after the deflate data may already hold the trailer,
        // which is taken below in the same call.
        inTrailer_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        error_ = ret == Z_DATA_ERROR ? std::string(kDamagedData) : "zlib error " + std::to_string(ret);
        s.state = State::Failed;
        return s;
      } else {
        // Z_BUF_ERROR only means that no progress was possible without more input or room, so the
        // caller can simply call again.
        return s;
      }
    }
    // The trailer may be split between inputs: with 3 bytes held, at most 5 more are taken.
    // Whatever follows it stays unconsumed.
    const std::size_t n = std::min(sizeof trailer_ - trailerHave_, inSize - s.consumed);
    std::memcpy(trailer_ + trailerHave_, in + s.consumed, n);
    trailerHave_ += n;
    s.consumed += n;
    if (trailerHave_ < sizeof trailer_) return s;
    if (littleEndian32(trailer_) != crc_ || littleEndian32(trailer_ + 4) != size_) {
      error_ = kWrongCheck;
      s.state = State::Failed;
    } else {
      s.state = State::MemberEnd;
    }
    return s;
  }

  std::string error() const override { return error_; }

 private:
  // Zeroed before the constructor runs, because inflateInit2 reads the allocator fields, and null
  // ones select zlib's own.
  z_stream z_{};
  bool inTrailer_ = false;
  unsigned char trailer_[8] = {};
  std::size_t trailerHave_ = 0;
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;
  std::string error_;
};

class ZlibDeflater final : public RawDeflater {
 public:
  ZlibDeflater() {
    // Level 1, zlib's fastest: the output is written once and read rarely.
    if (deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~ZlibDeflater() override { deflateEnd(&z_); }
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

  void reset() override { deflateReset(&z_); }

  // With `last`, `done` stays false while the end of the stream has not fitted into `out`; the
  // call is then repeated with `last` still set, the unconsumed input and fresh room.
  Step deflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize,
               bool last) override {
    z_.next_in = const_cast<Bytef*>(in);  // zlib does not write to it
    z_.avail_in = static_cast<uInt>(inSize);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(outSize);
    const int ret = ::deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
    Step s;
    s.consumed = inSize - z_.avail_in;
    s.produced = outSize - z_.avail_out;
    s.done = ret == Z_STREAM_END;
    return s;
  }

 private:
  z_stream z_{};
};

}  // namespace

const Backend kZlibBackend = {
    "zlib",
    ZLIB_VERSION,
    [] { return std::unique_ptr<MemberInflater>(new ZlibInflater); },
    [] { return std::unique_ptr<RawDeflater>(new ZlibDeflater); },
    zlibCrc32,
};

}  // namespace colbin::codec
