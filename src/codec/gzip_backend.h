// What a compression library supplies to the gzip coders of gzip.h: raw
// deflate coding in steps. Only the backends and gzip.cpp include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "codec/gzip.h"

namespace colbin::codec {

// Decodes the body of one gzip member: its deflate data, then its 8-byte
// trailer, which it checks against the CRC-32 and length of what it decoded.
// It never takes input beyond the trailer, so the next member starts right
// after. (The body and the trailer go together because ISA-L checks the
// trailer itself and only then knows where the member ends.)
class MemberInflater {
 public:
  enum class State { More, MemberEnd, Failed };
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    State state = State::More;  // MemberEnd: trailer read and correct
  };
  virtual ~MemberInflater() = default;
  // Starts the next member, its deflate data next in the input.
  virtual void reset() = 0;
  virtual Step inflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize) = 0;
  // With Failed: what is wrong, in the same words whatever the library
  // (kDamagedData or kWrongCheck; a library's own words only for a fault
  // it names that is neither).
  virtual std::string error() const = 0;
};

// The words for a member's faults, one for each kind whatever the library:
// zlib and ISA-L find damage at different points of a stream and name it
// differently ("invalid distances set", "invalid deflate block"...), so the
// same file would fail with other words on another build.
inline constexpr const char* kDamagedData = "invalid compressed data (the deflate stream is damaged)";
inline constexpr const char* kWrongCheck =
    "incorrect data check (the CRC-32 or length in the gzip trailer does not match)";

// Raw deflate (no header or trailer) at a fast level.
class RawDeflater {
 public:
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool done = false;  // with `last`: every input byte taken and the final block written
  };
  virtual ~RawDeflater() = default;
  // Starts a new deflate stream, as from a new deflater: what follows is
  // coded the same whatever came before.
  virtual void reset() = 0;
  virtual Step deflate(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize,
                       bool last) = 0;
};

// The backends of this build (defined in gzip_isal.cpp and gzip_zlib.cpp).
#if defined(COLBIN_HAVE_ISAL)
extern const Backend kIsalBackend;
#endif
#if defined(COLBIN_HAVE_ZLIB)
extern const Backend kZlibBackend;
#endif

// Library calls take 32-bit lengths: steps are cut to this size.
inline constexpr std::size_t kMaxStep = std::size_t{1} << 30;

}  // namespace colbin::codec
