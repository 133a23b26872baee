// One of `count` jobs that share a listing (--shard K/N): the job reads the
// inputs at the positions `index`, `index` + `count`, ... of the sorted
// listing, and no other job reads them.
#pragma once

#include <cstdint>

namespace colbin {

struct Shard {
  std::uint64_t index = 0;  // K, from 0 to count - 1
  std::uint64_t count = 1;  // N, at least 1: the whole listing by default

  bool holds(std::uint64_t position) const { return position % count == index; }
};

}  // namespace colbin
