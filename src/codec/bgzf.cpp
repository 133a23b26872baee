#include "codec/bgzf.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "binning/thread_start.h"
#include "codec/gzip_backend.h"
#include "codec/gzip_stream.h"
#include "codec/read_ahead.h"

namespace colbin::codec {

namespace {

// The fixed gzip header and XLEN.
constexpr std::size_t kFixedHeader = 12;
// FEXTRA alone: a BGZF header has no name, comment or header CRC.
constexpr unsigned char kBgzfFlags = 0x04;
constexpr std::size_t kTrailerSize = 8;
// The text of a BGZF member is at most 64 KiB; a member that decodes to more
// is left to the sequential decoder.
constexpr std::size_t kMostText = std::size_t{1} << 16;
// The stream is read in pieces of this size.
constexpr std::size_t kReadSize = std::size_t{1} << 18;

unsigned littleEndian16(const char* p) {
  return unsigned{static_cast<unsigned char>(p[0])} | unsigned{static_cast<unsigned char>(p[1])} << 8;
}

bool fixedHeaderIsBgzf(const char* p) {
  return static_cast<unsigned char>(p[0]) == 0x1f && static_cast<unsigned char>(p[1]) == 0x8b &&
         static_cast<unsigned char>(p[2]) == 8 && static_cast<unsigned char>(p[3]) == kBgzfFlags;
}

// The BSIZE of the extra field [extra, extra + size): its BC subfield's.
std::optional<unsigned> blockSize(const char* extra, std::size_t size) {
  std::size_t i = 0;
  while (size - i >= 4) {
    const unsigned length = littleEndian16(extra + i + 2);
    if (size - i - 4 < length) return std::nullopt;
    if (extra[i] == 'B' && extra[i + 1] == 'C' && length == 2) return littleEndian16(extra + i + 4);
    i += 4 + length;
  }
  return std::nullopt;
}

}  // namespace

bool looksBgzf(std::string_view head) {
  return head.size() >= kBgzfHeaderSize && fixedHeaderIsBgzf(head.data()) && littleEndian16(head.data() + 10) >= 6 &&
         head[12] == 'B' && head[13] == 'C' && littleEndian16(head.data() + 14) == 2;
}

// The stream below, cut into whole members on the reading thread. Where it
// stops being whole BGZF members, what it holds and what it met (an end, a
// failed read) come first in the rest it gives the sequential decoder.
class BgzfSource::StreamReader final : public ByteSource {
 public:
  explicit StreamReader(std::shared_ptr<ByteSource> below) : below_(std::move(below)) {}

  // The next whole member into `member`; false when the stream ends or
  // holds no whole BGZF member next.
  bool next(Member& member) {
    if (!hold(kFixedHeader) || !fixedHeaderIsBgzf(held())) return false;
    const std::size_t headerSize = kFixedHeader + littleEndian16(held() + 10);
    if (!hold(headerSize)) return false;
    const std::optional<unsigned> bsize = blockSize(held() + kFixedHeader, headerSize - kFixedHeader);
    if (!bsize || std::size_t{*bsize} + 1 < headerSize + kTrailerSize || !hold(std::size_t{*bsize} + 1)) return false;
    const std::size_t size = std::size_t{*bsize} + 1;
    member.offset = offset_;
    member.bytes.assign(held(), held() + size);
    member.bodyStart = headerSize;
    begin_ += size;
    offset_ += size;
    return true;
  }

  // The offset in the stream of the bytes after the members read.
  std::uint64_t offset() const { return offset_; }

  // Whether the stream ended cleanly right after the last member read.
  bool endedAfterMember() const { return begin_ == end_ && ending_ && !ending_->error; }

  // The rest of the stream after the members read: what is held, then what
  // was met, then the stream below.
  ReadResult read(char* dst, std::size_t capacity) override {
    if (begin_ < end_) {
      const std::size_t n = std::min(capacity, end_ - begin_);
      std::memcpy(dst, held(), n);
      begin_ += n;
      return ReadResult{n, std::nullopt};
    }
    if (ending_) return *ending_;
    return below_->read(dst, capacity);
  }

 private:
  const char* held() const { return buffer_.data() + begin_; }

  // Reads until `size` bytes are held; false when the stream stops first.
  bool hold(std::size_t size) {
    while (end_ - begin_ < size) {
      if (ending_) return false;
      if (buffer_.size() - begin_ < std::max(size, kReadSize)) {
        // Room for a whole read after what is held: what is held moves to
        // the front.
        if (begin_ > 0) {
          std::memmove(buffer_.data(), held(), end_ - begin_);
          end_ -= begin_;
          begin_ = 0;
        }
        if (buffer_.size() < std::max(size, kReadSize) + end_) buffer_.resize(std::max(size, kReadSize) + end_);
      }
      ReadResult r = below_->read(buffer_.data() + end_, buffer_.size() - end_);
      if (r.error || r.value == 0) {
        ending_ = std::move(r);
        return false;
      }
      end_ += std::min(r.value, buffer_.size() - end_);
    }
    return true;
  }

  std::shared_ptr<ByteSource> below_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // [begin_, end_) of buffer_ is read and not yet a member's
  std::size_t end_ = 0;
  std::optional<ReadResult> ending_;
  std::uint64_t offset_ = 0;
};

// The rest of the stream from a member on: the members read from there,
// then the stream. Its reads end where the sequential decoder's windows of
// input end in the whole stream (every kInputWindow bytes from its start),
// each filled whole unless the stream stops, so the decoder gives what it
// would have given reading the stream from its start.
class BgzfSource::Rest final : public ByteSource {
 public:
  Rest(std::string held, std::uint64_t offset, std::unique_ptr<StreamReader> stream)
      : held_(std::move(held)), offset_(offset), stream_(std::move(stream)) {}

  ReadResult read(char* dst, std::size_t capacity) override {
    const std::size_t want = std::min<std::uint64_t>(capacity, kInputWindow - offset_ % kInputWindow);
    std::size_t n = 0;
    while (n < want && !ending_) {
      if (taken_ < held_.size()) {
        const std::size_t k = std::min(want - n, held_.size() - taken_);
        std::memcpy(dst + n, held_.data() + taken_, k);
        taken_ += k;
        n += k;
        continue;
      }
      ReadResult r = stream_->read(dst + n, want - n);
      if (r.error || r.value == 0) {
        ending_ = std::move(r);
      } else {
        n += std::min(r.value, want - n);
      }
    }
    offset_ += n;
    if (n == 0 && ending_) return *ending_;
    return ReadResult{n, std::nullopt};
  }

 private:
  std::string held_;
  std::size_t taken_ = 0;
  std::uint64_t offset_;  // in the whole stream, of the next byte given
  std::unique_ptr<StreamReader> stream_;
  std::optional<ReadResult> ending_;
};

// The sequential decoder over the rest of the stream; it keeps that rest,
// and the stream below it, alive.
class SequentialRest final : public ByteSource {
 public:
  SequentialRest(std::unique_ptr<ByteSource> rest, const Backend& backend, bool afterMember)
      : rest_(std::move(rest)), gzip_(*rest_, backend, GzipSource::kDefaultInputSize, afterMember) {}
  ReadResult read(char* dst, std::size_t capacity) override { return gzip_.read(dst, capacity); }

 private:
  std::unique_ptr<ByteSource> rest_;  // first: made before the decoder, gone after it
  GzipSource gzip_;
};

BgzfSource::BgzfSource(std::shared_ptr<ByteSource> below, WorkerPool& pool, const Backend& backend)
    : BgzfSource(std::move(below), nullptr, &pool, backend) {}

BgzfSource::BgzfSource(std::shared_ptr<ByteSource> below, unsigned workers, const Backend& backend)
    : BgzfSource(std::move(below), std::make_unique<WorkerPool>(std::max(workers, 1U) + 1), nullptr, backend) {}

BgzfSource::BgzfSource(std::shared_ptr<ByteSource> below, std::unique_ptr<WorkerPool> own, WorkerPool* pool,
                       const Backend& backend)
    : backend_(backend),
      ownPool_(std::move(own)),
      stream_(std::make_unique<StreamReader>(std::move(below))),
      // Enough members that while the reading thread hands out a block's
      // worth (1 MiB of text, 16 members), the others decode as many again.
      members_(poolOf(ownPool_, pool),
               std::min<std::size_t>(kMostInFlight, 16 * std::size_t{poolOf(ownPool_, pool).threads()}),
               [this](Member& member) { decode(member); }) {}

BgzfSource::~BgzfSource() = default;

void BgzfSource::decode(Member& member) {
  std::unique_ptr<MemberInflater> inflater;
  {
    const std::lock_guard<std::mutex> lock(inflatersMutex_);
    if (!inflaters_.empty()) {
      inflater = std::move(inflaters_.back());
      inflaters_.pop_back();
    }
  }
  member.state = Member::State::Bad;
  try {
    if (!inflater) inflater = backend_.newInflater();
    member.state = decode(member, *inflater);
  } catch (...) {
    // Out of memory: the sequential decoder meets it again, on the
    // reading thread, where it ends the input.
    return;
  }
  const std::lock_guard<std::mutex> lock(inflatersMutex_);
  inflaters_.push_back(std::move(inflater));
}

BgzfSource::Member::State BgzfSource::decode(Member& member, MemberInflater& inflater) const {
  if (!member.text) member.text.reset(new char[kMostText]);
  const auto* in = reinterpret_cast<const unsigned char*>(member.bytes.data() + member.bodyStart);
  const std::size_t inSize = member.bytes.size() - member.bodyStart;
  auto* out = reinterpret_cast<unsigned char*>(member.text.get());
  std::size_t consumed = 0;
  std::size_t produced = 0;
  inflater.reset();
  for (;;) {
    const MemberInflater::Step s =
        inflater.inflate(in + consumed, inSize - consumed, out + produced, kMostText - produced);
    consumed += s.consumed;
    produced += s.produced;
    if (s.state == MemberInflater::State::Failed) {
      member.damage = inflater.error();
      return Member::State::Damaged;
    }
    if (s.state == MemberInflater::State::MemberEnd) {
      // The member ends where its BSIZE says, or the sequential decoder
      // would read what follows its end as the next member's header.
      member.textSize = produced;
      return consumed == inSize ? Member::State::Good : Member::State::Bad;
    }
    // Cut short, or more text than a BGZF member holds.
    if (s.consumed == 0 && s.produced == 0) return Member::State::Bad;
  }
}

void BgzfSource::queueMembers() {
  while (!streamStopped_ && !members_.full()) {
    if (!stream_->next(members_.next())) {
      streamStopped_ = true;
      break;
    }
    members_.submit();
  }
}

void BgzfSource::fallBack() {
  // The members read from the oldest in flight on, then the rest of the
  // stream. Their bytes are copied before they are taken back: no thread
  // changes them meanwhile.
  std::string read;
  const std::size_t inFlight = members_.size();
  for (std::size_t i = 0; i < inFlight; ++i)
    read.append(members_.inFlight(i).bytes.data(), members_.inFlight(i).bytes.size());
  const std::uint64_t offset = inFlight > 0 ? members_.inFlight(0).offset : stream_->offset();
  members_.cancel();
  handingOut_ = nullptr;
  rest_ = std::make_unique<SequentialRest>(std::make_unique<Rest>(std::move(read), offset, std::move(stream_)),
                                           backend_, membersOut_ > 0);
  window_.reset(new char[kTextWindow]);
}

ReadResult BgzfSource::read(char* dst, std::size_t capacity) {
  if (damaged_) return *damaged_;
  for (;;) {
    if (rest_) {
      if (windowTaken_ < windowFilled_) {
        const std::size_t n = std::min(capacity, windowFilled_ - windowTaken_);
        std::memcpy(dst, window_.get() + windowTaken_, n);
        windowTaken_ += n;
        return ReadResult{n, std::nullopt};
      }
      if (restEnding_) return *restEnding_;
      // The next window of text, up to where the next one starts.
      const std::size_t size = kTextWindow - static_cast<std::size_t>(textOffset_ % kTextWindow);
      windowTaken_ = 0;
      windowFilled_ = 0;
      while (windowFilled_ < size) {
        ReadResult r = rest_->read(window_.get() + windowFilled_, size - windowFilled_);
        if (r.error || r.value == 0) {
          restEnding_ = std::move(r);
          break;
        }
        windowFilled_ += std::min(r.value, size - windowFilled_);
      }
      textOffset_ += windowFilled_;
      continue;
    }
    if (handingOut_ != nullptr) {
      if (handedOut_ < handingOut_->textSize) {
        const std::size_t n = std::min(capacity, handingOut_->textSize - handedOut_);
        std::memcpy(dst, handingOut_->text.get() + handedOut_, n);
        handedOut_ += n;
        return ReadResult{n, std::nullopt};
      }
      textOffset_ += handingOut_->textSize;
      handingOut_ = nullptr;
      ++membersOut_;
      members_.pop();
    }
    queueMembers();
    if (members_.size() == 0) {
      if (membersOut_ > 0 && stream_->endedAfterMember()) return ReadResult{};
      fallBack();
      continue;
    }
    // Until the member is decoded, this thread decodes those no thread has
    // taken, and waits only when every member read is taken.
    Member& member = *members_.oldest();
    if (member.state == Member::State::Damaged) {
      // Its text is known to be wrong: none of it goes out, and the input
      // ends where it starts, with the decoder's words for the damage.
      damaged_ = ReadResult::failure("read", member.damage);
      return *damaged_;
    }
    if (member.state != Member::State::Good) {
      fallBack();
      continue;
    }
    handingOut_ = &member;
    handedOut_ = 0;
  }
}

}  // namespace colbin::codec
