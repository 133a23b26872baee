/*
 * Builds the chain of decoders between an input file and its reader, and the matching chain of
 * encoders for the output. The input constructor goes layer by layer, peeking at the stream
 * decoded so far and putting a decoder on top where a format matches; reads then enter at the top
 * and reach the file through every layer. At the bottom a wrapper counts the file's bytes, and the
 * stack reports the growth of that count on the reader's thread. An OutputStack takes the formats
 * found by an InputStack when it is made, so the input must have recognised them by then.
 */
#include "codec/stream_stack.h"

#include <algorithm>
#include <atomic>

#include "codec/peek_source.h"
#include "codec/read_ahead.h"

namespace colbin::codec {

// The file, counting the bytes read from it on whichever thread reads it,
// and those mapped or read by offset as the reader takes them.
class InputStack::CountedFile final : public ByteSource, private MappedInput, private PositionalInput {
 public:
  explicit CountedFile(std::shared_ptr<ByteSource> file) : file_(std::move(file)) {}
  ReadResult read(char* dst, std::size_t capacity) override {
    ReadResult r = file_->read(dst, capacity);
    // The count is atomic because a read-ahead thread may add to it while the reader loads it;
    // relaxed order is enough, as no other data is published through it.
    if (r.ok()) bytes_.fetch_add(r.value, std::memory_order_relaxed);
    return r;
  }
  std::optional<MappedRest> mappedRest(std::size_t atLeast) override {
    std::optional<MappedRest> rest = file_->mappedRest(atLeast);
    if (!rest) return std::nullopt;
    mapped_ = rest->input;
    takenTo_ = rest->bytes.data();
    // Puts itself in the place of the file's own input, so that later calls pass through here to
    // be counted before they are forwarded.
    rest->input = this;
    return rest;
  }
  std::optional<PositionalRest> positionalRest() override {
    std::optional<PositionalRest> rest = file_->positionalRest();
    if (!rest) return std::nullopt;
    positional_ = rest->input;
    // Counting starts at the offset where the rest begins, so the bytes before it are not added
    // here.
    takenAt_ = rest->offset;
    rest->input = this;
    return rest;
  }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  ReadResult readAt(char* dst, std::size_t capacity, std::uint64_t offset) override {
    // Nothing is counted here: bytes read by offset count once they are taken.
    return positional_->readAt(dst, capacity, offset);
  }
  void taken(std::uint64_t end) override {
    // An end at or before the last one adds nothing. From offset 100, taken(300) adds 200,
    // taken(250) adds none and taken(350) adds 50; all three are still forwarded.
    if (end > takenAt_) {
      bytes_.fetch_add(end - takenAt_, std::memory_order_relaxed);
      takenAt_ = end;
    }
    positional_->taken(end);
  }
  void taken(const char* end) override {
    if (end > takenTo_) {
      bytes_.fetch_add(static_cast<std::uint64_t>(end - takenTo_), std::memory_order_relaxed);
      takenTo_ = end;
    }
    mapped_->taken(end);
  }
  void done(const char* end) override { mapped_->done(end); }
  std::optional<IoError> check(const char* end) const override { return mapped_->check(end); }

  std::shared_ptr<ByteSource> file_;
  std::atomic<std::uint64_t> bytes_{0};
  MappedInput* mapped_ = nullptr;          // the file's, once mapped
  const char* takenTo_ = nullptr;          // the end of what was mapped and counted
  PositionalInput* positional_ = nullptr;  // the file's, once read by offset
  std::uint64_t takenAt_ = 0;              // the end of what was read by offset and counted
};

// The stack mapped: the bytes taken are told as those read are.
class InputStack::TakenMapped final : public MappedInput {
 public:
  TakenMapped(InputStack& stack, MappedInput& input) : stack_(stack), input_(input) {}
  void taken(const char* end) override {
    // Must come before the telling: this call is what raises the file's count, through
    // CountedFile.
    input_.taken(end);
    stack_.tellFileBytes();
  }
  void done(const char* end) override { input_.done(end); }
  std::optional<IoError> check(const char* end) const override { return input_.check(end); }

 private:
  InputStack& stack_;
  MappedInput& input_;
};

// The stack read by offset: the bytes taken are told as those read are.
class InputStack::TakenPositional final : public PositionalInput {
 public:
  TakenPositional(InputStack& stack, PositionalInput& input) : stack_(stack), input_(input) {}
  ReadResult readAt(char* dst, std::size_t capacity, std::uint64_t offset) override {
    return input_.readAt(dst, capacity, offset);
  }
  void taken(std::uint64_t end) override {
    input_.taken(end);
    stack_.tellFileBytes();
  }

 private:
  InputStack& stack_;
  PositionalInput& input_;
};

InputStack::InputStack(std::shared_ptr<ByteSource> file, FileBytesRead fileBytesRead, WorkerPool& pool,
                       std::span<const Format> table)
    : InputStack(std::move(file), std::move(fileBytesRead), nullptr, &pool, table) {}

InputStack::InputStack(std::shared_ptr<ByteSource> file, FileBytesRead fileBytesRead, unsigned threads,
                       std::span<const Format> table)
    : InputStack(std::move(file), std::move(fileBytesRead), std::make_unique<WorkerPool>(threads), nullptr, table) {}

// Both public constructors end here, with either `own` or `pool` set and the other null.
InputStack::InputStack(std::shared_ptr<ByteSource> file, FileBytesRead fileBytesRead, std::unique_ptr<WorkerPool> own,
                       WorkerPool* pool, std::span<const Format> table)
    : ownPool_(std::move(own)),
      file_(std::make_shared<CountedFile>(std::move(file))),
      fileBytesRead_(std::move(fileBytesRead)),
      top_(file_) {
  WorkerPool& run = poolOf(ownPool_, pool);
  // The order matters: each layer looks at what the one before it decoded, so an encoding is
  // recognised inside a compressed file. At most one format is stacked per layer.
  for (const Layer layer : {Layer::Compression, Layer::Encoding, Layer::LineEnds}) {
    // The first format of the layer whose magic the stream starts with; the
    // bytes looked at are read again by what comes above.
    std::shared_ptr<PeekSource> peeked;
    const Format* found = nullptr;
    for (const Format& format : table) {
      if (format.layer != layer) continue;
      // A format without magic matches unseen and ends the search, so formats of its layer listed
      // after it in the table are not tried.
      if (!format.magic.empty()) {
        // One peek source serves all the formats of the layer, and none is made while no format
        // needs to look.
        if (!peeked) peeked = std::make_shared<PeekSource>(top_);
        const std::string_view head = peeked->peek(std::max(format.magic.size(), format.headSize));
        if (!head.starts_with(format.magic)) continue;
        if (format.announced != nullptr && !format.announced(head)) continue;
        // Done just for the format chosen, after its last test, since dropped bytes would be
        // missing for the other formats.
        if (!format.decoderReadsMagic) peeked->drop(format.magic.size());
      }
      found = &format;
      break;
    }
    // Kept even when no format matched, because it holds bytes already read from the stream below.
    if (peeked) top_ = peeked;
    if (found == nullptr) continue;
    std::shared_ptr<DecoderSource> decoder = found->decoder(top_, run);
    // The decoder is remembered here since a read-ahead source may cover it on top, while
    // formats() and the counts of invalid units still ask it directly.
    stacked_.push_back(Stacked{found, decoder});
    top_ = decoder;
    busyThreads_ += decoder->threads();
    // A thread of its own, within the run's budget, when the run has more
    // than one: with one, the reader decodes what it reads.
    if (found->decoderThread && run.threads() > 1) {
      top_ = std::make_shared<ReadAheadSource>(top_, ReadAheadSource::kDefaultBlockSize,
                                               ReadAheadSource::kDefaultBlocks, &run);
      ++busyThreads_;
    }
  }
}

// Defined here, where the nested classes are complete, as the unique_ptr members need that to
// delete them.
InputStack::~InputStack() = default;

ReadResult InputStack::read(char* dst, std::size_t capacity) {
  ReadResult r = top_->read(dst, capacity);
  // Told after a failed read too. With a read-ahead thread the count may already cover bytes the
  // reader has not been given.
  tellFileBytes();
  return r;
}

std::optional<MappedRest> InputStack::mappedRest(std::size_t atLeast) {
  std::optional<MappedRest> rest = top_->mappedRest(atLeast);
  if (!rest) return std::nullopt;
  // The stack owns the wrapper, so the rest handed out is usable while the stack lives and until
  // another call replaces it.
  taken_ = std::make_unique<TakenMapped>(*this, *rest->input);
  rest->input = taken_.get();
  return rest;
}

std::optional<PositionalRest> InputStack::positionalRest() {
  std::optional<PositionalRest> rest = top_->positionalRest();
  if (!rest) return std::nullopt;
  takenRead_ = std::make_unique<TakenPositional>(*this, *rest->input);
  rest->input = takenRead_.get();
  return rest;
}

void InputStack::tellFileBytes() {
  if (!fileBytesRead_) return;
  // Loaded once, so that bytes added meanwhile by another thread are left for the next call.
  // Counts of 4096 and then 10000 are told as 4096 and 5904.
  const std::uint64_t now = file_->bytes();
  if (now != fileBytesTold_) {
    fileBytesRead_(now - fileBytesTold_);
    fileBytesTold_ = now;
  }
}

std::vector<const Format*> InputStack::formats() const {
  std::vector<const Format*> found;
  for (const Stacked& s : stacked_) {
    // A decoder may be stacked without having found its format; such a one is left out, and the
    // output then gets no encoder for it.
    if (s.decoder->found()) found.push_back(s.format);
  }
  return found;
}

std::int64_t InputStack::invalidUnits() const {
  std::int64_t units = 0;
  for (const Stacked& s : stacked_) units += s.decoder->invalidUnits();
  return units;
}

std::uint64_t InputStack::firstInvalidOffset() const {
  // Takes the layer nearest the file that has invalid units. The 0 returned without any is also a
  // valid offset, so invalidUnits() has to be asked first.
  for (const Stacked& s : stacked_) {
    if (s.decoder->invalidUnits() > 0) return s.decoder->firstInvalidOffset();
  }
  return 0;
}

OutputStack::OutputStack(const InputStack& input, ByteSink& file, unsigned threads)
    : ownPool_(std::make_unique<WorkerPool>(threads)), top_(&file) {
  stack(input, *ownPool_);
}

OutputStack::OutputStack(const InputStack& input, ByteSink& file, WorkerPool& pool) : top_(&file) {
  stack(input, pool);
}

void OutputStack::stack(const InputStack& input, WorkerPool& pool) {
  // From the file outwards: for gzip over UTF-16, the gzip encoder writes to the file, the UTF-16
  // one writes to it, and top_ ends as the latter. Without encoders top_ stays the file and rows
  // go out unchanged.
  for (const Format* format : input.formats()) {
    if (format->encoder == nullptr) continue;
    encoders_.push_back(format->encoder(*top_, pool));
    top_ = encoders_.back().get();
  }
}

std::optional<IoError> OutputStack::write(const char* data, std::size_t size) { return top_->write(data, size); }

std::optional<IoError> OutputStack::finish() {
  // Runs from the rows towards the file, because finishing a layer may still write its last bytes
  // into the one below, which must be open to take them.
  for (auto layer = encoders_.rbegin(); layer != encoders_.rend(); ++layer) {
    if (std::optional<IoError> err = (*layer)->finish()) return err;
  }
  return std::nullopt;
}

}  // namespace colbin::codec
