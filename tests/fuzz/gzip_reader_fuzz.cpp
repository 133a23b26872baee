// GzipSource over arbitrary bytes, read through every backend of the build:
// whatever the input, it must not crash or hang, and must give bytes followed
// by a clean end or a failure with a description. The backends must agree:
// the same success or failure, the same bytes on success, and on failure the
// bytes of one the start of the other's (each decodes the same stream, and
// they may only differ in how far they get before they see the fault).
//
// One difference is theirs, not colbin's: a dynamic block whose Huffman code
// set is incomplete (some codes unused) is refused by zlib as damaged data
// (its own words: "invalid distances set", "invalid literal/lengths set")
// and decoded by igzip, which fails only on a code that is not there. Where
// igzip then reaches a clean end, the CRC-32 and length of every member
// checked, zlib's bytes must be the start of igzip's.
//
// Input: two parameter bytes, then the data.
//   0  with the high bit: the data follows a valid 10-byte gzip header, so
//      the fuzzer works on the deflate data and what follows it; without,
//      the data is the whole file. (b & 0x3F): bytes handed over per read,
//      or all of them when 0
//   1  bytes asked for per read: (b & 0x7F) + 1, or 64 KiB with the high bit
#include <string>
#include <string_view>
#include <vector>

#include "binning/byte_io.h"
#include "codec/gzip.h"
#include "codec/gzip_backend.h"
#include "codec/gzip_stream.h"
#include "fuzz_input.h"
#include "support/fakes.h"

namespace colbin::fuzz {

namespace {

constexpr const char* kTarget = "gzip_reader";

// How a stream ended.
enum class Ending { None, End, Failed };

struct Outcome {
  std::string bytes;
  Ending status = Ending::None;
  std::string error;
};

Outcome readAll(const codec::Backend& backend, const std::string& file, std::size_t chunk, std::size_t capacity) {
  testing::MemorySource inner(file, chunk);
  codec::GzipSource source(inner, backend);
  std::vector<char> buffer(capacity);
  Outcome o;
  for (;;) {
    const ReadResult r = source.read(buffer.data(), capacity);
    if (r.error || r.value == 0) {
      o.status = r.error ? Ending::Failed : Ending::End;
      o.error = r.error ? r.error->description : "";
      return o;
    }
    check(r.value >= 1 && r.value <= capacity, kTarget,
          [&] { return std::string(backend.name) + ": a read gave " + std::to_string(r.value) + " bytes"; });
    o.bytes.append(buffer.data(), r.value);
  }
}

// Whether `a` and `b` differ only as igzip and zlib do over an incomplete
// code set (see above): zlib refused it, and igzip ended cleanly with bytes
// that zlib's start.
bool incompleteCodeSetOnly(const codec::Backend& backendA, const Outcome& a, const codec::Backend& backendB,
                           const Outcome& b) {
  const bool aIsZlib = std::string_view(backendA.name) == "zlib";
  const Outcome& zlib = aIsZlib ? a : b;
  const Outcome& isal = aIsZlib ? b : a;
  if (std::string_view(aIsZlib ? backendB.name : backendA.name) != "isal") return false;
  if (zlib.status != Ending::Failed || isal.status != Ending::End) return false;
  if (zlib.error != codec::kDamagedData) return false;
  return isal.bytes.compare(0, zlib.bytes.size(), zlib.bytes) == 0;
}

}  // namespace

int gzipReaderTarget(const std::uint8_t* data, std::size_t size) {
  ByteCursor in(data, size);
  const std::uint8_t b0 = in.byte(), b1 = in.byte();
  const std::size_t chunk = (b0 & 0x3F) == 0 ? SIZE_MAX : (b0 & 0x3F);
  const std::size_t capacity = (b1 & 0x80) ? std::size_t{1} << 16 : std::size_t{b1 & 0x7Fu} + 1;
  std::string file;
  if (b0 & 0x80) file.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  file.append(in.rest());

  std::vector<Outcome> outcomes;
  for (const codec::Backend* backend : codec::availableBackends()) {
    Outcome o = readAll(*backend, file, chunk, capacity);
    check(o.status == Ending::End || !o.error.empty(), kTarget,
          [&] { return std::string(backend->name) + ": a failure without a description"; });
    outcomes.push_back(std::move(o));
  }
  const std::vector<const codec::Backend*> backends = codec::availableBackends();
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    const Outcome& a = outcomes[0];
    const Outcome& b = outcomes[i];
    auto names = [&] { return std::string(backends[0]->name) + " and " + backends[i]->name; };
    if (incompleteCodeSetOnly(*backends[0], a, *backends[i], b)) continue;
    check(a.status == b.status, kTarget, [&] {
      return names() + " disagree: " + (a.status == Ending::End ? "end" : a.error) + " / " +
             (b.status == Ending::End ? "end" : b.error);
    });
    if (a.status == Ending::End) {
      check(a.bytes == b.bytes, kTarget, [&] { return names() + " decoded different bytes"; });
    } else {
      const std::string& shorter = a.bytes.size() <= b.bytes.size() ? a.bytes : b.bytes;
      const std::string& longer = a.bytes.size() <= b.bytes.size() ? b.bytes : a.bytes;
      check(longer.compare(0, shorter.size(), shorter) == 0, kTarget,
            [&] { return names() + " delivered different bytes before failing"; });
    }
  }
  return 0;
}

}  // namespace colbin::fuzz
