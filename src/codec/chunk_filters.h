// The two filters an HDF5 dataset's chunks are usually stored with, undone
// here rather than in the library: deflate (a zlib stream, RFC 1950: header,
// deflate data, Adler-32 of the bytes), inflated with igzip, and shuffle (the
// bytes of each value spread into one plane per byte place). Pure functions
// over bytes, so every build has them and tests reach them without HDF5.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace colbin::codec {

// Inflates the zlib stream `in` into `out`, which it must fill exactly: a
// stream that is damaged, fails its Adler-32 check, ends early, decodes to
// more than out.size() bytes or has bytes after its end is what is wrong,
// in words. None when it decoded exactly. With `prefixOnly`, only the
// first out.size() bytes are wanted: inflation stops once they are made, and
// the rest of the stream (its check among it) goes unread; the header is
// still checked, and damage in the bytes read is still found.
std::optional<std::string> inflateZlib(std::span<const unsigned char> in, std::span<unsigned char> out,
                                       bool prefixOnly = false);

// Undoes the shuffle of values of `elementSize` bytes: `in` holds byte 0 of
// every value, then byte 1 of every value, and so on, and the bytes past
// the last whole value as they were; `out` (as long as `in`) gets the
// values back.
void unshuffle(std::span<const unsigned char> in, std::span<unsigned char> out, std::size_t elementSize);

}  // namespace colbin::codec
