#include "codec/chunk_filters.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "codec/isal_call.h"

namespace colbin::codec {

std::optional<std::string> inflateZlib(std::span<const unsigned char> in, std::span<unsigned char> out,
                                       bool prefixOnly) {
  constexpr std::size_t kLargest = std::numeric_limits<std::uint32_t>::max();
  if (in.size() > kLargest || out.size() > kLargest) return "a compressed chunk too large to inflate";
  // About 45 KiB: on the heap, one for each chunk (the cost of a chunk's
  // inflation is hundreds of times that of making it).
  auto state = std::make_unique<inflate_state>();
  isal::call(isal_inflate_init, state.get());
  if (prefixOnly) {
    // The check, over the whole chunk, cannot be taken: the header is read
    // here and the deflate data raw, which spares igzip the Adler-32 of
    // what it makes.
    if (in.size() < 2 || (in[0] & 0x0f) != 8 || (in[1] & 0x20) != 0 || ((in[0] << 8) | in[1]) % 31 != 0) {
      return "a compressed chunk with no zlib header";
    }
    in = in.subspan(2);
    state->crc_flag = ISAL_DEFLATE;
  } else {
    // The zlib header is read and the Adler-32 after the data checked.
    state->crc_flag = ISAL_ZLIB;
  }
  state->next_in = const_cast<unsigned char*>(in.data());  // igzip does not write to it
  state->avail_in = static_cast<std::uint32_t>(in.size());
  state->next_out = out.data();
  state->avail_out = static_cast<std::uint32_t>(out.size());
  int ret = isal::call(isal_inflate, state.get());
  unsigned char past = 0;
  const bool full = state->avail_out == 0;
  if (prefixOnly && ret >= 0 && full) return std::nullopt;
  if (ret >= 0 && state->block_state != ISAL_BLOCK_FINISH && state->avail_out == 0) {
    // The chunk is full: room for one byte more tells a stream that goes on
    // from one whose trailer alone is left.
    state->next_out = &past;
    state->avail_out = 1;
    ret = isal::call(isal_inflate, state.get());
    if (ret >= 0 && state->avail_out == 0) return "a compressed chunk inflates to more than the chunk holds";
  }
  if (ret == ISAL_INCORRECT_CHECKSUM) return "a compressed chunk fails its Adler-32 check";
  if (ret == ISAL_UNSUPPORTED_METHOD) return "a compressed chunk with no zlib header";
  if (ret < 0) return "a compressed chunk is damaged (igzip error " + std::to_string(ret) + ")";
  if (state->block_state != ISAL_BLOCK_FINISH) return "a compressed chunk ends early";
  if (!full) return "a compressed chunk inflates to less than the chunk holds";
  if (state->avail_in != 0) return "a compressed chunk has bytes after its end";
  return std::nullopt;
}

void unshuffle(std::span<const unsigned char> in, std::span<unsigned char> out, std::size_t elementSize) {
  const std::size_t size = std::min(in.size(), out.size());
  if (elementSize <= 1 || size < elementSize) {
    std::memcpy(out.data(), in.data(), size);
    return;
  }
  const std::size_t values = size / elementSize;
  for (std::size_t b = 0; b < elementSize; ++b) {
    const unsigned char* plane = in.data() + b * values;
    unsigned char* to = out.data() + b;
    for (std::size_t v = 0; v < values; ++v) to[v * elementSize] = plane[v];
  }
  const std::size_t whole = values * elementSize;
  std::memcpy(out.data() + whole, in.data() + whole, size - whole);
}

}  // namespace colbin::codec
