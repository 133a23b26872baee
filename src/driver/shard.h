// One of `count` jobs that share a listing (--shard K/N). Each input goes to
// the job its output name's hash gives, so that:
// - a file added to the folder, or removed, between two jobs' listings moves
//   no other input from one job to another (a deal by position would shift
//   every later one, so that some inputs were read by two jobs and some by
//   none);
// - names that differ only in the case of ASCII letters go to the same job,
//   where the outputs meet on a file system that ignores case: that job
//   sees both, as one run would, and keeps the first.
// The hash is part of what the jobs agree on: builds that share a listing
// must deal it alike, so it never changes. Its cost is balance: with n
// inputs, a job gets about n / N of them, give or take the square root.
#pragma once

#include <cstdint>
#include <string_view>

namespace colbin {

struct Shard {
  std::uint64_t index = 0;  // K, from 0 to count - 1
  std::uint64_t count = 1;  // N, at least 1: the whole listing by default

  // Whether this job reads the input whose output name (its entry name made
  // an output name) is `outputName`.
  bool holds(std::string_view outputName) const { return count <= 1 || dealKey(outputName) % count == index; }

  // FNV-1a (64 bits) of the name with ASCII letters in lower case, its bits
  // then mixed by SplitMix64's finalizer, so that names alike but for a
  // digit still spread over every job.
  static std::uint64_t dealKey(std::string_view outputName) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : outputName) {
      const auto byte = static_cast<unsigned char>(c);
      h ^= byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
      h *= 0x100000001b3ULL;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
  }
};

}  // namespace colbin
