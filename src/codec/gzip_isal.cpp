// The ISA-L backend: igzip's inflate and deflate (x86-64 assembly kernels).
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <initializer_list>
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

// Where igzip's level-1 coder files the third byte of a stream in its hash
// table. Its step for the first byte of a stream (ISA-L 2.30,
// isal_deflate_icf_body_hash_hist_*) takes that byte's hash not from the text
// but from a register that still holds the stream's address: the CRC-32C of
// address bits 16 to 47, cut to the table's 13 bits (fewer for a short
// piece). Where a stream lies changes from run to run and from thread to
// thread (address randomisation, the allocator), and when the bucket is one
// the first bytes of the text hash to, other matches are found and other
// bytes written, still valid. So every stream is placed at an address whose
// bucket is this one, and the bytes depend on the text alone.
constexpr std::uint32_t kThirdByteBucket = 0;

// The CRC-32C of a 32-bit word from zero, as the processor's crc32
// instruction gives it (bits reflected, no final inversion), a byte at a
// time.
constexpr std::array<std::uint32_t, 256> kCrc32cTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    t[b] = c;
  }
  return t;
}();

std::uint32_t crc32c(std::uint32_t word) {
  std::uint32_t c = word;
  for (int k = 0; k < 4; ++k) c = (c >> 8) ^ kCrc32cTable[c & 0xffu];
  return c;
}

struct UnmapStream {
  void operator()(isal_zstream* s) const { munmap(s, sizeof(isal_zstream)); }
};
using MappedStream = std::unique_ptr<isal_zstream, UnmapStream>;

// A zeroed stream at the start of a 64 KiB unit whose number (address bits
// 16 to 47) has the bucket kThirdByteBucket: about one unit in 8192. The
// search starts at an address the kernel picks for a mapping of this size
// and goes out from there both ways, mapping only at the units with that
// bucket and never over a mapping already there. None when no such unit
// could be had.
MappedStream mapStream() {
  constexpr std::size_t kSize = sizeof(isal_zstream);
  constexpr int kUnitBits = 16;
  constexpr std::uintptr_t kUnits = std::uintptr_t{1} << (47 - kUnitBits);  // the user half of the address space
  void* hint = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (hint == MAP_FAILED) return nullptr;
  munmap(hint, kSize);
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(hint) >> kUnitBits;
  int tries = 0;
  for (std::uintptr_t step = 0; step < kUnits && tries < 4096; ++step) {
    for (const std::uintptr_t unit : {start - step, start + step}) {
      if (unit == 0 || unit >= kUnits) continue;  // below the first unit, or above the last
      if ((crc32c(static_cast<std::uint32_t>(unit)) & (IGZIP_LVL1_HASH_SIZE - 1)) != kThirdByteBucket) continue;
      ++tries;
      // An address asked for, not a pointer to anything yet.
      void* want = reinterpret_cast<void*>(unit << kUnitBits);  // NOLINT(performance-no-int-to-ptr)
      void* got = mmap(want, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got == want) return MappedStream(::new (got) isal_zstream{});
      // In use; or a kernel without MAP_FIXED_NOREPLACE (before Linux 4.17)
      // took the address as a hint only and mapped elsewhere.
      if (got != MAP_FAILED) munmap(got, kSize);
    }
  }
  return nullptr;
}

class IsalDeflater final : public RawDeflater {
 public:
  // Level 1: faster than level 3 by a quarter to a half on matrix text, the
  // size within a per cent or two either way. Its streams are placed by
  // mapStream, so that the bytes are the same every run and on every thread.
  // Where no stream can be placed (a kernel that takes MAP_FIXED_NOREPLACE
  // as a hint only, before Linux 4.17), level 3, whose coding never depends
  // on the stream's address, with a stream of the heap: its bytes are the
  // same every run too, only not those of level 1.
  static constexpr std::uint32_t kPlacedLevel = 1;
  static constexpr std::uint32_t kUnplacedLevel = 3;

  // The level buffer starts zeroed, so that nothing of what the allocator
  // left there can reach the coding.
  IsalDeflater() : placed_(mapStream()) {
    if (!placed_) unplaced_ = std::make_unique<isal_zstream>();
    stream_ = placed_ ? placed_.get() : unplaced_.get();
    level_ = placed_ ? kPlacedLevel : kUnplacedLevel;
    levelBufSize_ = placed_ ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT;
    levelBuf_.reset(new std::uint8_t[levelBufSize_]());
    isal_deflate_init(stream_);
    configure();
  }

  void reset() override {
    isal_deflate_reset(stream_);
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
