// What the input file does alike on POSIX and Windows: its rest taken in
// place through a mapping of the file, and for a large file whether that
// pays on this machine.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/mapping.h"

namespace colbin::platform {

namespace {

// The stretch read each way, twice, when a large file's mapping is weighed.
constexpr std::size_t kWeighedBytes = std::size_t{256} << 10;
constexpr std::size_t kCacheLine = 64;

// Loads a word of every cache line of `bytes`, as a scan of them does, and
// gives something of them so that the loads are made.
std::uint64_t loadLines(const char* bytes, std::size_t size) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + sizeof sum <= size; i += kCacheLine) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + i, sizeof word);
    sum += word;
  }
  return sum;
}

}  // namespace

InputFile::InputFile() = default;

InputFile::~InputFile() { close(); }

std::optional<MappedRest> InputFile::mappedRest(std::size_t atLeast) {
  if (awaitingWriter_ || mapping_ || largeWeighed_) return std::nullopt;
  const std::optional<std::uint64_t> bytes = size();
  if (!bytes) return std::nullopt;
  const bool large = *bytes > kMostMapped;
  if (large && largeFiles_ == LargeFiles::kRead) return std::nullopt;
  mapping_ = FileMapping::map(file_, atLeast);
  if (!mapping_) return std::nullopt;
  MappedRest rest = mapping_->rest();
  const bool weighs = largeFiles_ == LargeFiles::kWeigh || largeFiles_ == LargeFiles::kWeighThenRead;
  if (large && weighs && (!mappingPays(rest) || largeFiles_ == LargeFiles::kWeighThenRead)) {
    mapping_.reset();
    largeWeighed_ = true;
    return std::nullopt;
  }
  return rest;
}

bool InputFile::mappingPays(const MappedRest& rest) {
  // A rest too short to weigh costs little either way.
  if (rest.bytes.size() < 4 * kWeighedBytes) return true;
  const std::optional<std::uint64_t> at = position();
  if (!at) return true;
  const bool pays = weighMapping(rest);
  return !seekTo(*at) || pays;
}

bool InputFile::weighMapping(const MappedRest& rest) {
  // The buffer's pages are touched first: a run reuses its buffers.
  const std::unique_ptr<char[]> buffer(new char[kWeighedBytes]);
  std::memset(buffer.get(), 0, kWeighedBytes);
  using Clock = std::chrono::steady_clock;
  Clock::duration mapped = Clock::duration::max();
  Clock::duration read = Clock::duration::max();
  std::uint64_t seen = 0;
  // Mapped and read in turn, the stretches one after another from the
  // rest's start (bytes the run reads next), so that each is new to both
  // the processor's caches and the page tables.
  for (std::size_t round = 0; round < 2; ++round) {
    const std::size_t first = 2 * round * kWeighedBytes;
    const Clock::time_point start = Clock::now();
    seen += loadLines(rest.bytes.data() + first, kWeighedBytes);
    const Clock::time_point between = Clock::now();
    std::size_t got = 0;
    while (got < kWeighedBytes) {
      const ReadResult r = readAt(buffer.get() + got, kWeighedBytes - got, rest.before + first + kWeighedBytes + got);
      // A read that fails now fails as the file's rows are read, where the
      // mapping's check tells it as well: the mapping is kept.
      if (r.error || r.value == 0) return true;
      got += r.value;
    }
    seen += loadLines(buffer.get(), kWeighedBytes);
    const Clock::time_point end = Clock::now();
    mapped = std::min(mapped, between - start);
    read = std::min(read, end - between);
  }
  // What was loaded is kept, so that the loads cannot be left out.
  const volatile std::uint64_t kept = seen;
  static_cast<void>(kept);
  return mapped <= read;
}

std::optional<PositionalRest> InputFile::positionalRest() {
  if (awaitingWriter_ || mapping_ || !size()) return std::nullopt;
  const std::optional<std::uint64_t> at = position();
  if (!at) return std::nullopt;
  return PositionalRest{*at, this};
}

}  // namespace colbin::platform
