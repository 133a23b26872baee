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

void BlockSource::start(ByteSource& source, std::string_view carried) {
  source_ = &source;
  longest_ = 0;
  carry_.clear();
  if (std::optional<MappedRest> rest = source.mappedRest(blockSize_)) {
    // The bytes carried are the last the source handed out: in memory just
    // before its rest, where the first block starts.
    if (carried.size() > rest->before) throw std::logic_error("carried bytes the source never handed out");
    mapped_ = Mapped{rest->input, rest->bytes.data() - carried.size(), rest->bytes.data() + rest->bytes.size()};
  } else {
    carry_.assign(carried.begin(), carried.end());
  }
}

void BlockSource::finish() {
  mapped_ = Mapped{};
  source_ = nullptr;
  std::vector<char>().swap(carry_);
}

bool BlockSource::next(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels) {
  if (mapped_.input != nullptr) return cut(block, want, kernels);
  return fill(block, want, kernels);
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
  if (block.view == nullptr) return std::nullopt;
  return mapped_.input->check(block.view + block.size);
}

void BlockSource::done(const LineBlock& block) const {
  if (block.view != nullptr) mapped_.input->done(block.view + block.size);
}

bool BlockSource::fill(LineBlock& block, std::size_t want, const simd::ScanKernels& kernels) {
  block.view = nullptr;
  block.size = 0;
  block.filled = 0;
  block.last = false;
  block.error.reset();
  block.thrown = nullptr;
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
      ReadResult r = source_->read(block.data.get() + filled, bytes);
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
    carry_.assign(block.data.get() + block.size, block.data.get() + filled);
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
