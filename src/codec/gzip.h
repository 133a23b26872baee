// gzip streams, independent of the compression library underneath.
//
// The gzip framing (RFC 1952: the member header with its optional fields, the
// CRC-32 and length trailer, one member after another) is handled here, the
// same way for every build; a backend only supplies raw deflate coding and
// CRC-32. Every build has ISA-L's igzip (fast on x86-64), which it uses; the
// Linux release and Windows builds also have zlib, which the tests hold
// igzip to. Both coders work on caller-given buffers in steps, so
// memory stays a few hundred KiB whatever the size of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace colbin::codec {

// The gzip magic: a stream is read as gzip when its first bytes are 1f 8b,
// whatever the file is called.
inline bool looksGzip(const char* p, std::size_t n) {
  return n >= 2 && static_cast<unsigned char>(p[0]) == 0x1f && static_cast<unsigned char>(p[1]) == 0x8b;
}

class MemberInflater;
class RawDeflater;

// One compression library: how to make its coders, and its CRC-32.
struct Backend {
  const char* name;     // "isal" or "zlib", as --version shows it
  const char* version;  // of the library the build has, as it names it ("2.30.0")
  std::unique_ptr<MemberInflater> (*newInflater)();
  std::unique_ptr<RawDeflater> (*newDeflater)();
  // The CRC-32 of gzip, continued from `crc` (0 to start).
  std::uint32_t (*crc32)(std::uint32_t crc, const unsigned char* data, std::size_t size);
};

// The backend this build uses: ISA-L where it is built, zlib otherwise.
const Backend& defaultBackend();
// Every backend of this build, the default first.
std::vector<const Backend*> availableBackends();

// Decompresses a gzip stream, every member of it, in steps.
class GzipDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes used
    std::size_t produced = 0;  // bytes stored at `out`
    bool failed = false;       // the data is not valid gzip; error() says why
  };

  explicit GzipDecoder(const Backend& backend = defaultBackend());
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from [in, in + inSize) into [out, out + outSize). Stops when the
  // input is used up, the output is full, or the data is found corrupt; the
  // bytes produced in that same step are good and come before the fault.
  // With input and room for output it always makes progress. Called with no
  // input it hands out what it still holds. After a failure it does nothing.
  Step decode(const char* in, std::size_t inSize, char* out, std::size_t outSize);

  // Decodes as if a whole member came before the input: the input may then
  // end at once, and bytes after the members are padding or trailing
  // garbage, as after any member. Call before decode().
  void afterMember() { anyMember_ = true; }

  // The input has ended: true when it ended right after a whole member (at
  // least one), otherwise false with error() saying why.
  bool finish();

  const std::string& error() const { return error_; }

 private:
  enum class State;
  bool fail(std::string what);
  std::size_t parseHeader(const unsigned char* in, std::size_t size);

  const Backend& backend_;
  std::unique_ptr<MemberInflater> inflater_;
  State state_;
  bool anyMember_ = false;
  bool failed_ = false;
  unsigned flags_ = 0;
  std::uint32_t headerCrc_ = 0;
  std::size_t fieldLeft_ = 0;  // bytes of the current fixed-size header field still to come
  std::uint32_t fieldValue_ = 0;
  std::string error_;
};

// Compresses into one gzip member, in steps, at a fast level.
class GzipEncoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // bytes stored at `out`
    bool done = false;         // with `last`: the member is complete, trailer included
  };

  explicit GzipEncoder(const Backend& backend = defaultBackend());
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Compresses [in, in + inSize) into [out, out + outSize). With `last`, the
  // input is the end of the data: call again (with the input not yet taken)
  // until `done`. Without it, call again while input is left.
  Step encode(const char* in, std::size_t inSize, char* out, std::size_t outSize, bool last);

 private:
  const Backend& backend_;
  std::unique_ptr<RawDeflater> deflater_;
  unsigned char pending_[10] = {};  // header or trailer bytes not yet handed out
  std::size_t pendingBegin_ = 0;
  std::size_t pendingEnd_ = 0;
  bool bodyDone_ = false;
  bool done_ = false;
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;  // the input length modulo 2^32, as the trailer holds it
};

// BGZF (the blocked gzip of bgzip and htslib): a gzip stream of members
// whose header holds, in its extra field, the subfield BC with the member's
// size less one (BSIZE), each at most 64 KiB, and which ends with an empty
// member (the EOF block). Each member is compressed on its own, so members
// can be compressed, and read, in parallel; any gzip reader reads the whole
// as one stream.
inline constexpr std::size_t kBgzfMaxBlock = 65536;
// The text of one member: a bound whose compressed size always fits a block
// (a member that would not shrink is stored instead).
inline constexpr std::size_t kBgzfBlockText = 65280;
// The header's size: the fixed part, XLEN and the BC subfield.
inline constexpr std::size_t kBgzfHeaderSize = 18;
inline constexpr std::size_t kBgzfTrailerSize = 8;
// The EOF block, the empty member that ends a BGZF file.
inline constexpr unsigned char kBgzfEof[28] = {0x1f, 0x8b, 8,    4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43,
                                               2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0,    0, 0, 0,    0};

// Compresses texts of at most kBgzfBlockText bytes into BGZF members, each
// on its own (the same text gives the same member, whatever came before).
class BgzfBlockEncoder {
 public:
  explicit BgzfBlockEncoder(const Backend& backend = defaultBackend());
  ~BgzfBlockEncoder();
  BgzfBlockEncoder(const BgzfBlockEncoder&) = delete;
  BgzfBlockEncoder& operator=(const BgzfBlockEncoder&) = delete;

  // Writes the member of [in, in + size) (size at most kBgzfBlockText) at
  // `out`, which has room for kBgzfMaxBlock bytes; returns its size.
  std::size_t encode(const char* in, std::size_t size, char* out);

 private:
  const Backend& backend_;
  std::unique_ptr<RawDeflater> deflater_;
};

}  // namespace colbin::codec
