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

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "binning/byte_io.h"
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

  // Decodes the BGZF stream `below` on `workers` threads of its own (at
  // least one) and on the thread that reads it, while that one waits for
  // the next member.
  BgzfSource(std::shared_ptr<ByteSource> below, unsigned workers, const Backend& backend = defaultBackend());
  ~BgzfSource() override;
  BgzfSource(const BgzfSource&) = delete;
  BgzfSource& operator=(const BgzfSource&) = delete;

  ReadResult read(char* dst, std::size_t capacity) override;
  unsigned threads() const override { return static_cast<unsigned>(workers_.size()); }

 private:
  // One member: its bytes as read, then its text once decoded.
  struct Member {
    // Damaged: read whole, its deflate data or its check (CRC-32, length)
    // failed, as `damage` says; Bad: it cannot be told from here (not a
    // BGZF member after all, or out of memory), for the sequential decoder.
    enum class State { Waiting, Decoding, Good, Damaged, Bad };
    std::uint64_t offset = 0;  // of its first byte in the stream
    std::vector<char> bytes;
    std::size_t bodyStart = 0;  // where its deflate data starts in `bytes`
    std::unique_ptr<char[]> text;
    std::size_t textSize = 0;
    State state = State::Waiting;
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

  Member& slot(std::uint64_t sequence) { return members_[sequence % members_.size()]; }
  // Reads whole members from the stream into free slots and queues them,
  // until every slot is in use or the stream stops being BGZF members.
  void queueMembers();
  // Decodes `member` whole with `inflater`: Good, Damaged or Bad.
  Member::State decode(Member& member, MemberInflater& inflater) const;
  void work();
  // From the member at head_ on (every later one read, then the rest of
  // the stream), the sequential decoder takes over.
  void fallBack();

  const Backend& backend_;
  std::unique_ptr<StreamReader> stream_;
  std::unique_ptr<MemberInflater> ownInflater_;  // the reading thread's
  std::vector<Member> members_;                  // a ring: sequence % size
  bool streamStopped_ = false;                   // no more whole members to read
  std::unique_ptr<ByteSource> rest_;             // the sequential decoder, once it took over
  std::unique_ptr<char[]> window_;               // its text in the window in hand
  std::size_t windowFilled_ = 0;
  std::size_t windowTaken_ = 0;
  std::optional<ReadResult> restEnding_;
  std::optional<ReadResult> damaged_;  // the failure of a damaged member, once met
  std::uint64_t textOffset_ = 0;       // of the text handed out or in the window, from the stream's start

  // Read on the reading thread only.
  bool handingOut_ = false;  // the member at head_ is Good and its text goes out
  std::size_t handedOut_ = 0;

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable memberDone_;
  // Sequence numbers: [head_, tail_) are queued, the oldest first; those
  // from taken_ on wait for a thread. The reading thread alone moves head_
  // and tail_.
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  std::uint64_t taken_ = 0;
  bool halted_ = false;  // guarded by mutex_: no member is taken any more
  std::vector<std::thread> workers_;
};

}  // namespace colbin::codec
