// The ISA-L backend: igzip's inflate and deflate (x86-64 assembly kernels).
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <memory>
#include <new>
#include <string>

#include "codec/gzip_backend.h"

namespace colbin::codec {

namespace {

class IsalInflater final : public MemberInflater {
 public:
  IsalInflater() : state_(std::make_unique<inflate_state>()) { isal_inflate_init(state_.get()); }

  void reset() override {
    isal_inflate_reset(state_.get());
    // Deflate data followed by the gzip trailer, which igzip checks. (Plain
    // raw mode can take a few bytes past the end of the deflate data, which
    // belong to the trailer; this mode stops exactly after the trailer.)
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    error_ = 0;
  }

  Step inflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize) override {
    inflate_state& st = *state_;
    st.next_in = const_cast<unsigned char*>(in);  // igzip does not write to it
    st.avail_in = static_cast<std::uint32_t>(inSize);
    st.next_out = out;
    st.avail_out = static_cast<std::uint32_t>(outSize);
    const int ret = isal_inflate(&st);
    Step s;
    s.consumed = inSize - st.avail_in;
    s.produced = outSize - st.avail_out;
    if (ret < 0) {
      error_ = ret;
      s.state = State::Failed;
    } else if (st.block_state == ISAL_BLOCK_FINISH) {
      s.state = State::MemberEnd;
    }
    return s;
  }

  std::string error() const override {
    switch (error_) {
      case ISAL_INVALID_BLOCK:
        return "invalid deflate block";
      case ISAL_INVALID_SYMBOL:
        return "invalid code in the deflate data";
      case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
      case ISAL_INCORRECT_CHECKSUM:
        return "incorrect data check (the CRC-32 or length in the gzip trailer does not match)";
      default:
        return "igzip error " + std::to_string(error_);
    }
  }

 private:
  std::unique_ptr<inflate_state> state_;  // about 45 KiB: on the heap
  int error_ = 0;
};

class IsalDeflater final : public RawDeflater {
 public:
  // Level 3: several times zlib's speed at a ratio close to gzip -1, and
  // a few per cent slower than igzip's levels 1 and 2, which, run on several
  // threads at once (each with a stream and level buffer of its own), now
  // and then code a piece otherwise from one run to the next: outputs are
  // compressed on several threads, and must be the same bytes every run.
  static constexpr std::uint32_t kLevel = 3;
  static constexpr std::uint32_t kLevelBufSize = ISAL_DEF_LVL3_DEFAULT;

  // The level buffer starts zeroed, so that nothing of what the allocator
  // left there can reach the coding.
  IsalDeflater() : stream_(std::make_unique<isal_zstream>()), levelBuf_(new std::uint8_t[kLevelBufSize]()) {
    isal_deflate_init(stream_.get());
    configure();
  }

  void reset() override {
    isal_deflate_reset(stream_.get());
    configure();
  }

  Step deflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize,
               bool last) override {
    isal_zstream& z = *stream_;
    z.next_in = const_cast<unsigned char*>(in);  // igzip does not write to it
    z.avail_in = static_cast<std::uint32_t>(inSize);
    z.next_out = out;
    z.avail_out = static_cast<std::uint32_t>(outSize);
    z.end_of_stream = last ? 1 : 0;
    Step s;
    // Only invalid settings make this fail, and these are fixed above.
    if (isal_deflate(&z) != COMP_OK) return s;
    s.consumed = inSize - z.avail_in;
    s.produced = outSize - z.avail_out;
    s.done = z.internal_state.state == ZSTATE_END;
    return s;
  }

 private:
  // The settings of every stream, set again after a reset.
  void configure() {
    stream_->level = kLevel;
    stream_->level_buf = levelBuf_.get();
    stream_->level_buf_size = kLevelBufSize;
    stream_->gzip_flag = IGZIP_DEFLATE;
    stream_->flush = NO_FLUSH;
  }

  std::unique_ptr<isal_zstream> stream_;
  std::unique_ptr<std::uint8_t[]> levelBuf_;
};

std::uint32_t isalCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return crc32_gzip_refl(crc, data, size);
}

}  // namespace

const Backend kIsalBackend = {
    "isal",
    [] { return std::unique_ptr<MemberInflater>(new IsalInflater); },
    [] { return std::unique_ptr<RawDeflater>(new IsalDeflater); },
    isalCrc32,
};

}  // namespace colbin::codec
