// The checks a compressed sparse matrix must pass before its entries are
// binned, over arrays already decoded from the file (the HDF5 reader, and the
// fuzz target, hand them in): pointers, indices, name lists, values. Pure
// functions with no HDF5 in them, so every build has them.
//
// Words: the matrix holds `major` entry lists (one per cell in a 10x file,
// one per row of an AnnData CSR matrix, one per column of a CSC one), list m
// being the entries [indptr[m], indptr[m + 1]) of `indices` and `data`; each
// index is a position along the other dimension, below `minor`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace colbin::codec {

// The 8 bytes every HDF5 file starts with (when it has no user block).
inline constexpr std::string_view kHdf5Signature{"\x89HDF\r\n\x1a\n", 8};

// Whether `firstBytes` start with the HDF5 signature.
inline bool isHdf5Signature(std::string_view firstBytes) { return firstBytes.starts_with(kHdf5Signature); }

// Where the HDF5 signature may stand: at the start, or after a user block
// (bytes of the writer's own the library skips), which is 512 bytes or a
// power of two times that.
constexpr bool isHdf5SignatureOffset(std::uint64_t offset) {
  return offset == 0 || (offset >= 512 && (offset & (offset - 1)) == 0);
}

// What is wrong with a pointer array of `major` lists over `entries` stored
// entries, in words naming `name` (the dataset): it must hold major + 1
// values, start at 0, never decrease and end at most at `entries`. None when
// it is right.
std::optional<std::string> checkPointers(std::span<const std::int64_t> indptr, std::int64_t major, std::int64_t entries,
                                         std::string_view name);

// What is wrong with the indices of entries first..first + size - 1 of
// `name`: each must lie in [0, minor). None when every one does.
std::optional<std::string> checkIndices(std::span<const std::int64_t> indices, std::int64_t minor, std::int64_t first,
                                        std::string_view name);

// What is wrong with a list of `count` names that should name `expected`
// genes or cells. None when the counts agree.
std::optional<std::string> checkNameCount(std::int64_t count, std::int64_t expected, std::string_view name,
                                          std::string_view what);

// What is wrong with a matrix shape of `values` (its `name`): two values,
// neither negative. None when it is right.
std::optional<std::string> checkShape(std::span<const std::int64_t> values, std::string_view name);

// The whole number `v` is, or none when it is not one (a fraction, an
// infinity, NaN, or a value outside the 64-bit integers).
std::optional<std::int64_t> wholeValue(double v);

// The indices of the drawn cells must ascend strictly and lie in [0, cells).
std::optional<std::string> checkDrawn(std::span<const std::int64_t> drawn, std::int64_t cells);

}  // namespace colbin::codec
