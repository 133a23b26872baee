// The ISA-L backend: igzip's inflate and deflate (x86-64 assembly kernels),
// in every build: the release build links the machine's libisal, the
// portable and Windows builds a static one built from the same sources
// (scripts/build-isal.sh), so all of them write the same gzip bytes.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "codec/gzip_backend.h"
#include "codec/isal_call.h"
#include "codec/isal_placement.h"

namespace colbin::codec {

namespace {

class IsalInflater final : public MemberInflater {
 public:
  IsalInflater() : state_(std::make_unique<inflate_state>()) { isal::call(isal_inflate_init, state_.get()); }

  void reset() override {
    isal::call(isal_inflate_reset, state_.get());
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
    const int ret = isal::call(isal_inflate, &st);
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
      case ISAL_INVALID_SYMBOL:
      case ISAL_INVALID_LOOKBACK:
        return kDamagedData;
      case ISAL_INCORRECT_CHECKSUM:
        return kWrongCheck;
      default:
        return "igzip error " + std::to_string(error_);
    }
  }

 private:
  std::unique_ptr<inflate_state> state_;  // about 45 KiB: on the heap
  int error_ = 0;
};

struct UnmapStream {
  void operator()(isal_zstream* s) const { isal::unmapUnit(s, sizeof(isal_zstream)); }
};
using MappedStream = std::unique_ptr<isal_zstream, UnmapStream>;

// A zeroed stream where its level-1 bytes depend on the text alone
// (isal_placement.h); none where this ISA-L is not known to need that, or
// no such place was found.
MappedStream placedStream() {
  if constexpr (isal::kPlacesLevel1Streams) {
    if (void* at = isal::mapPlaced(sizeof(isal_zstream))) return MappedStream(::new (at) isal_zstream{});
  }
  return nullptr;
}

class IsalDeflater final : public RawDeflater {
 public:
  // Level 1: faster than level 3 by a quarter to a half on matrix text, the
  // size within a per cent or two either way. Its streams are placed
  // (isal_placement.h), so that the bytes are the same every run and on
  // every thread. Where no stream is placed (an ISA-L or a processor the
  // placement is not known for, an address layout with no unit to be had
  // near the system's choice, a kernel that takes MAP_FIXED_NOREPLACE as a
  // hint only, before Linux 4.17), level 3, whose coding never depends on
  // the stream's address, with a stream of the heap: its bytes are the same
  // every run too, only not those of level 1.
  static constexpr std::uint32_t kPlacedLevel = 1;
  static constexpr std::uint32_t kUnplacedLevel = 3;

  // The level buffer starts zeroed, so that nothing of what the allocator
  // left there can reach the coding.
  IsalDeflater() : placed_(placedStream()) {
    if (!placed_) unplaced_ = std::make_unique<isal_zstream>();
    stream_ = placed_ ? placed_.get() : unplaced_.get();
    level_ = placed_ ? kPlacedLevel : kUnplacedLevel;
    levelBufSize_ = placed_ ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT;
    levelBuf_.reset(new std::uint8_t[levelBufSize_]());
    isal::call(isal_deflate_init, stream_);
    configure();
  }

  void reset() override {
    isal::call(isal_deflate_reset, stream_);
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
    if (isal::call(isal_deflate, &z) != COMP_OK) return s;
    s.consumed = inSize - z.avail_in;
    s.produced = outSize - z.avail_out;
    s.done = z.internal_state.state == ZSTATE_END;
    return s;
  }

 private:
  // The settings of every stream, set again after a reset.
  void configure() {
    stream_->level = level_;
    stream_->level_buf = levelBuf_.get();
    stream_->level_buf_size = levelBufSize_;
    stream_->gzip_flag = IGZIP_DEFLATE;
    stream_->flush = NO_FLUSH;
  }

  MappedStream placed_;                     // about 80 KiB, mapped at an address of its own
  std::unique_ptr<isal_zstream> unplaced_;  // where none could be placed
  isal_zstream* stream_ = nullptr;          // the one of the two there is
  std::uint32_t level_ = kUnplacedLevel;
  std::uint32_t levelBufSize_ = 0;
  std::unique_ptr<std::uint8_t[]> levelBuf_;
};

std::uint32_t isalCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return isal::call(crc32_gzip_refl, crc, data, static_cast<std::uint64_t>(size));
}

}  // namespace

#define COLBIN_ISAL_TEXT(x) #x
#define COLBIN_ISAL_VERSION_TEXT(major, minor, patch) \
  COLBIN_ISAL_TEXT(major) "." COLBIN_ISAL_TEXT(minor) "." COLBIN_ISAL_TEXT(patch)

const Backend kIsalBackend = {
    "isal",
    COLBIN_ISAL_VERSION_TEXT(ISAL_MAJOR_VERSION, ISAL_MINOR_VERSION, ISAL_PATCH_VERSION),
    [] { return std::unique_ptr<MemberInflater>(new IsalInflater); },
    [] { return std::unique_ptr<RawDeflater>(new IsalDeflater); },
    isalCrc32,
};

}  // namespace colbin::codec
