#include "binning/block_source.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace colbin {

namespace {

// The last line feed in [p, p + n), or null: searched backwards a short
// stretch at a time with the forward kernel.
const char* lastNewline(const char* p, std::size_t n, const simd::ScanKernels& kernels) {
  constexpr std::size_t kStretch = 256;
  const char* end = p + n;
  while (end > p) {
    const char* const from = static_cast<std::size_t>(end - p) > kStretch ? end - kStretch : p;
    const char* found = nullptr;
    for (const char* q = kernels.findNewline(from, end); q != end; q = kernels.findNewline(q + 1, end)) found = q;
    if (found != nullptr) return found;
    end = from;
  }
  return nullptr;
}

}  // namespace

void BlockSource::start(ByteSource& source, std::string_view carried, bool byOffset) {
  source_ = &source;
  longest_ = 0;
  carry_.clear();
  byOffset_ = ByOffset{};
  if (std::optional<MappedRest> rest = source.mappedRest(blockSize_)) {
    // The bytes carried are the last the source handed out: in memory just
    // before its rest, where the first block starts.
    if (carried.size() > rest->before) throw std::logic_error("carried bytes the source never handed out");
    mapped_ = Mapped{rest->input, rest->bytes.data() - carried.size(), rest->bytes.data() + rest->bytes.size()};
  } else {
    carry_.assign(carried.begin(), carried.end());
    if (byOffset) {
      if (std::optional<PositionalRest> rest = source.positionalRest())
        byOffset_ = ByOffset{rest->input, rest->offset, rest->offset};
    }
  }
}

void BlockSource::finish() {
  mapped_ = Mapped{};
  byOffset_ = ByOffset{};
  source_ = nullptr;
  std::vector<char>().swap(carry_);
}

bool BlockSource::next(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels) {
  if (mapped_.input != nullptr) return cut(block, want, kernels);
  if (byOffset_.input != nullptr && carry_.empty() && defer(block, want, kernels)) return false;
  return fill(block, want, kernels);
}

// The next block of an input read by offset, when its lines end within its
// next `want` bytes: only the end of them is read here, backwards a stretch
// at a time (the first 8 KiB at the default block size, each twice the
// last) until a line feed is in it, and the rest is left to load(), on the
// thread that writes the block's rows. False, having taken nothing, when
// the input ends or fails within them or no line ends in them: the block is
// then read whole, in turn (fill), as any other. Its bytes stay within the
// block size, so a block read so never counts among the long lines.
bool BlockSource::defer(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels) {
  const std::size_t firstStretch = std::clamp<std::size_t>(blockSize_ / 128, 1, std::size_t{8} << 10);
  block.forget();
  want = std::clamp<std::size_t>(want, 1, block.capacity);
  char* const data = block.data.get();
  std::size_t to = want;
  for (std::size_t stretch = firstStretch;; stretch *= 2) {
    const std::size_t from = to > stretch ? to - stretch : 0;
    block.touched = std::max(block.touched, to);
    const ReadResult r = readAt(data + from, to - from, byOffset_.next + from);
    if (!r.ok() || r.value < to - from) return false;
    if (const char* nl = lastNewline(data + from, to - from, kernels)) {
      block.size = static_cast<std::size_t>(nl - data) + 1;
      block.filled = to;
      block.pending = from;
      block.pendingAt = byOffset_.next;
      byOffset_.next += block.size;
      tellTaken();
      return true;
    }
    if (from == 0) return false;
    to = from;
  }
}

// The bytes taken go only forward: a block read whole may have read past
// its lines, which the next block takes again.
void BlockSource::tellTaken() {
  if (byOffset_.next <= byOffset_.taken) return;
  byOffset_.taken = byOffset_.next;
  byOffset_.input->taken(byOffset_.taken);
}

bool BlockSource::load(LineBlock& block) const {
  if (block.pending == 0) return true;
  const std::size_t wanted = std::exchange(block.pending, 0);
  ReadResult r = readAt(block.data.get(), wanted, block.pendingAt);
  if (r.ok() && r.value == wanted) return true;
  block.loadFailure = r.error ? std::move(r.error) : IoError{"read", "the file shrank while it was read"};
  block.size = 0;
  return false;
}

// Reads `bytes` at `offset` of the input read by offset, or fewer at its
// end or a failure.
ReadResult BlockSource::readAt(char* dst, std::size_t bytes, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < bytes) {
    ReadResult r = byOffset_.input->readAt(dst + got, bytes - got, offset + got);
    if (!r.ok()) return r;
    if (r.value == 0) break;
    got += r.value;
  }
  return ReadResult{got, std::nullopt};
}

// A read of the source in turn; read by offset, from where the next block
// starts.
ReadResult BlockSource::read(char* dst, std::size_t capacity) {
  if (byOffset_.input == nullptr) return source_->read(dst, capacity);
  ReadResult r = byOffset_.input->readAt(dst, capacity, byOffset_.next);
  if (r.ok()) {
    byOffset_.next += r.value;
    tellTaken();
  }
  return r;
}

// The next block of a mapped input: its next `want` bytes, and more
// only to end a line, found forward however far it is, since nothing is
// copied. A line longer than a block is memory all the same, the pages of
// the file it spans, and the block keeps it as a block read keeps its
// grown buffer: it counts in the bound on long lines (see Room) until the
// block is back in the pool, by when its rows have gone out and the input
// has been told it is done with it.
bool BlockSource::cut(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels) {
  block.size = 0;
  block.filled = 0;
  block.error.reset();
  block.thrown = nullptr;
  want = std::max<std::size_t>(want, 1);
  const char* const from = mapped_.next;
  const char* const end = mapped_.end;
  const char* next = end;
  if (static_cast<std::size_t>(end - from) > want) {
    const char* nl = lastNewline(from, want, kernels);
    if (nl == nullptr) nl = kernels.findNewline(from + want, end);
    if (nl != end) next = nl + 1;
  }
  block.view = from;
  block.size = static_cast<std::size_t>(next - from);
  block.filled = block.size;
  block.last = next == end;
  if (block.size > blockSize_) {
    noteLongLine(block.size);
    room_.makeRoom(block, block.size);
    block.touched = block.size;
  }
  mapped_.next = next;
  mapped_.input->taken(next);
  return block.last;
}

std::optional<IoError> BlockSource::failure(const LineBlock& block) const {
  if (block.view == nullptr) return block.loadFailure;
  return mapped_.input->check(block.view + block.size);
}

void BlockSource::done(const LineBlock& block) const {
  if (block.view != nullptr) mapped_.input->done(block.view + block.size);
}

bool BlockSource::fill(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels) {
  block.forget();
  std::size_t& filled = block.filled;  // the bytes of block.data that hold input
  try {
    if (block.capacity < carry_.size() + 1) block.resize(carry_.size() + 1);
    block.touched = std::max(block.touched, carry_.size());
    if (!carry_.empty()) std::memcpy(block.data.get(), carry_.data(), carry_.size());
    filled = carry_.size();
    carry_.clear();
    const auto readInto = [&](std::size_t bytes) {
      room_.makeRoom(block, filled + bytes);
      block.touched = std::max(block.touched, filled + bytes);
      ReadResult r = read(block.data.get() + filled, bytes);
      if (r.error || r.value == 0) {
        block.size = filled;
        block.last = true;
        block.error = std::move(r.error);
        return false;
      }
      filled += r.value;
      return true;
    };
    // The block takes `want` bytes, and more only to end a line.
    want = std::clamp(want, filled + 1, block.capacity);
    while (filled < want) {
      if (!readInto(want - filled)) return true;
    }
    const char* nl = lastNewline(block.data.get(), filled, kernels);
    // No line ends in the block: it is one line longer than what was read.
    // It is read on a block at a time, each read's bytes alone searched for
    // its end, into a buffer that doubles when full; so the line costs time
    // in proportion to its length, and memory the line and at most a block
    // beyond it.
    for (std::size_t scanned = filled; nl == nullptr; scanned = filled) {
      if (filled == block.capacity) {
        if (block.capacity > SIZE_MAX / 2) throw std::bad_alloc();
        block.resize(block.capacity * 2);
      }
      if (!readInto(std::min(block.capacity - filled, blockSize_))) return true;
      const char* const data = block.data.get();
      const char* const first = kernels.findNewline(data + scanned, data + filled);
      if (first != data + filled) {
        noteLongLine(static_cast<std::size_t>(first - data) + 1);
        nl = lastNewline(first, static_cast<std::size_t>(data + filled - first), kernels);
      }
    }
    block.size = static_cast<std::size_t>(nl - block.data.get()) + 1;
    if (byOffset_.input != nullptr) {
      // Read by offset, the next block starts at the end of its lines.
      byOffset_.next -= filled - block.size;
    } else {
      carry_.assign(block.data.get() + block.size, block.data.get() + filled);
    }
    return false;
  } catch (...) {
    // The input ends with the whole lines read before the exception; the
    // line it cut short is dropped.
    const char* nl = lastNewline(block.data.get(), filled, kernels);
    block.size = nl != nullptr ? static_cast<std::size_t>(nl - block.data.get()) + 1 : 0;
    block.last = true;
    block.thrown = std::current_exception();
    carry_.clear();
    return true;
  }
}

}  // namespace colbin
