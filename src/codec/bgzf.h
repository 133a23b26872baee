// BGZF, bgzip's output (common in genomics): a gzip stream of members of at
// most 64 KiB of text each, every header carrying the member's compressed
// size (the extra subfield "BC" of length 2, BSIZE = the member's size - 1).
// Members can then be cut out of the stream without decoding it, and decoded
// apart on several threads, each by an inflater of its own.
//
// The bytes handed out, and the end or failure after them, are those of
// GzipSource over the same stream: a member decoded apart is only used when
// it decoded whole and checked (CRC-32 and length), ended exactly where its
// BSIZE says and starts a stream of whole BGZF members; from the first member
// that is not all of that (damaged, cut short, without its BSIZE, padding
// or other bytes after the last member), the rest of the stream goes
// through the sequential decoder, started there as after a whole member,
// which gives what it has always given for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binning/byte_io.h"
#include "binning/ordered_pool.h"
#include "codec/formats.h"
#include "codec/gzip.h"
#include "codec/gzip_stream.h"
#include "codec/read_ahead.h"

namespace colbin::codec {

// Whether `head` starts with a BGZF member header as bgzip writes it (the
// BC subfield first); the stream's first member says whether it is BGZF.
bool looksBgzf(std::string_view head);

class MemberInflater;

class BgzfSource final : public DecoderSource {
 public:
  // Members decoded or waiting at once, whatever the threads: the memory
  // held is this many times a member and its text (about 128 KiB).
  static constexpr std::size_t kMostInFlight = 64;

  // Decodes the BGZF stream `below` as jobs of `pool` (see
  // ordered_pool.h): on its workers, and on the thread that reads it while
  // that one waits for the next member. `pool` must outlive it.
  BgzfSource(std::shared_ptr<ByteSource> below, WorkerPool& pool, const Backend& backend = defaultBackend());
  // On a pool of its own: `workers` threads (at least one) besides the
  // reading one.
  BgzfSource(std::shared_ptr<ByteSource> below, unsigned workers, const Backend& backend = defaultBackend());
  ~BgzfSource() override;
  BgzfSource(const BgzfSource&) = delete;
  BgzfSource& operator=(const BgzfSource&) = delete;

  ReadResult read(char* dst, std::size_t capacity) override;
  // The workers of a pool of its own; a pool it is given is the run's.
  unsigned threads() const override { return ownPool_ ? ownPool_->threads() - 1 : 0; }

 private:
  // One member: its bytes as read, then its text once decoded.
  struct Member {
    // Damaged: read whole, its deflate data or its check (CRC-32, length)
    // failed, as `damage` says; Bad: it cannot be told from here (not a
    // BGZF member after all, or out of memory), for the sequential decoder.
    enum class State { Good, Damaged, Bad };
    std::uint64_t offset = 0;  // of its first byte in the stream
    std::vector<char> bytes;
    std::size_t bodyStart = 0;  // where its deflate data starts in `bytes`
    std::unique_ptr<char[]> text;
    std::size_t textSize = 0;
    State state = State::Bad;
    std::string damage;  // with Damaged: the decoder's description
  };
  class StreamReader;
  class Rest;

  // Where the sequential decoder's windows fall, as for other gzip: its
  // input is read kInputWindow bytes at a time from the file's start, and
  // its text is taken kTextWindow bytes at a time from the text's start
  // (the read-ahead's blocks). What ISA-L gives before a fault depends on
  // them, so that from the same windows it gives the same bytes.
  static constexpr std::size_t kInputWindow = GzipSource::kDefaultInputSize;
  static constexpr std::size_t kTextWindow = ReadAheadSource::kDefaultBlockSize;

  BgzfSource(std::shared_ptr<ByteSource> below, std::unique_ptr<WorkerPool> own, WorkerPool* pool,
             const Backend& backend);
  // Reads whole members from the stream and hands them over, until as many
  // are in flight as may be or the stream stops being BGZF members.
  void queueMembers();
  // On any thread: decodes `member` whole, Good, Damaged or Bad.
  void decode(Member& member);
  Member::State decode(Member& member, MemberInflater& inflater) const;
  // From the oldest member in flight on (every later one read, then the
  // rest of the stream), the sequential decoder takes over.
  void fallBack();

  const Backend& backend_;
  std::unique_ptr<WorkerPool> ownPool_;  // when made with a number of workers
  std::unique_ptr<StreamReader> stream_;
  bool streamStopped_ = false;        // no more whole members to read
  std::unique_ptr<ByteSource> rest_;  // the sequential decoder, once it took over
  std::unique_ptr<char[]> window_;    // its text in the window in hand
  std::size_t windowFilled_ = 0;
  std::size_t windowTaken_ = 0;
  std::optional<ReadResult> restEnding_;
  std::optional<ReadResult> damaged_;  // the failure of a damaged member, once met
  std::uint64_t textOffset_ = 0;       // of the text handed out or in the window, from the stream's start

  Member* handingOut_ = nullptr;  // the oldest member, Good, whose text goes out
  std::size_t handedOut_ = 0;
  std::uint64_t membersOut_ = 0;  // the members whose text went out

  // The inflaters of the threads decoding members, made as they are first
  // needed: no more than decode at once.
  std::mutex inflatersMutex_;
  std::vector<std::unique_ptr<MemberInflater>> inflaters_;  // guarded by inflatersMutex_

  OrderedQueue<Member> members_;  // last: its jobs are done before what they use goes
};

}  // namespace colbin::codec
