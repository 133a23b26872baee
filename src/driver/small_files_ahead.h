// Small inputs read ahead of their turn, several at once, each by one worker
// thread (a small file is one block for a row engine, so files are what
// keeps every thread busy). Each is read into its own temporary file and a
// DeferredAccount that keeps what it says; the batch loop takes them in list
// order, so the account, the outputs and the order of everything are those
// of a run that takes the inputs one at a time. The readers work within
// the run's thread budget: each holds a share of it while it reads. The
// thread driving the run, at the turn of an input not yet done, reads
// itself, with its own share, the first input ahead that no reader has
// started (the one in hand, or a later one), and lends its share to wait
// only when every one is started: a hand-over less for each input it
// reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "binning/ordered_pool.h"
#include "binning/work_queue.h"
#include "driver/account.h"
#include "driver/binned.h"
#include "driver/input_policy.h"
#include "platform/files.h"

namespace colbin {

// Inputs read ahead wait for their turn with their temporary files, known
// to the interruption handler: they hold all of its slots but two, one left
// for an input read at its turn while later ones wait, one for the report's
// (--report), which is open from the listing to the end.
inline constexpr std::size_t kMostReadAhead = platform::kMostTemporaries - 2;
// Inputs read ahead or waiting, per worker: a few, so that a worker goes on
// to the next while the one before waits to be taken in turn.
inline constexpr std::size_t kReadAheadPerWorker = 4;

// An input read ahead of its turn, and all it said.
struct AheadJob {
  std::size_t index = 0;  // its place in the list
  // Its file as it was just before it was read (none when there was none).
  std::optional<platform::FileStatus> inputBefore;
  DeferredAccount deferred;
  Binned binned;
};

// The reading of inputs on one worker thread: made on that thread, and kept
// for every input it reads.
class AheadReader {
 public:
  virtual ~AheadReader() = default;
  virtual void read(AheadJob& job) = 0;
};

class SmallFilesAhead {
 public:
  using MakeReader = std::function<std::unique_ptr<AheadReader>()>;

  // Reads ahead, with as many threads as `pool` has, each holding a share
  // of its budget while it reads (none for one: every input is then read
  // at its turn), the inputs among the `inputCount` listed that `policy`
  // lets it, each with a reader `makeReader` makes for its worker.
  SmallFilesAhead(WorkerPool& pool, const InputPolicy& policy, std::size_t inputCount, MakeReader makeReader);
  // Drops the inputs not yet started (they were not touched) and waits for
  // the ones being read.
  ~SmallFilesAhead();
  SmallFilesAhead(const SmallFilesAhead&) = delete;
  SmallFilesAhead& operator=(const SmallFilesAhead&) = delete;

  // The turn of input `i`, in list order: reads ahead from `i` on, up to the
  // first input that may not be read ahead (that one waits for its turn,
  // when no other is being read, and has every thread). Gives the job of
  // `i` once it is done when `i` was read ahead, else none. When its reading
  // stopped on an exception (out of memory), it and every input read ahead
  // after it are dropped as by dropAhead, and none is given: it is read at
  // its turn.
  std::unique_ptr<AheadJob> takeTurn(std::size_t i);

  // Drops every input read ahead of `i`, the input in hand, once the ones
  // being read are done, so that `i` is read again alone: with no
  // temporary file of a later input taking space. They are read ahead again
  // from the next turn on.
  void dropAhead(std::size_t i);

 private:
  // Who reads an input is settled once, by the first of its reader, the
  // thread driving the run, or dropAhead to set `settled`: only the one that
  // set it touches the job. It is kept apart from the job, since a reader
  // may come to the hand-over of an input the driving thread read long
  // after the job is gone.
  using Settled = std::shared_ptr<std::atomic<bool>>;
  struct Handover {
    AheadJob* job;
    Settled settled;
    std::promise<void> done;  // set by the reader in every case
  };
  struct Pending {
    std::unique_ptr<AheadJob> job;
    Settled settled;
    std::future<void> done;
    bool itself = false;  // read by the thread driving the run
    bool failed = false;  // its reading there stopped on an exception
  };

  void readAheadFrom(std::size_t i);
  // Reads, on the thread driving the run, the first input pending that no
  // reader has started; false when there is none (or no reader for this
  // thread can be made).
  bool readOneItself();
  void work();

  WorkerPool& budget_;
  const InputPolicy& policy_;
  const std::size_t inputCount_;
  const MakeReader makeReader_;
  const unsigned workers_;
  const std::size_t window_;  // the most inputs read ahead or waiting at once
  std::size_t next_ = 0;      // the first input not yet considered
  // The first input found that may not be read ahead: none past it is read
  // before its turn (none found: inputCount_).
  std::size_t stop_;
  std::deque<Pending> pending_;  // from the input in hand on, in order
  WorkQueue<Handover> queue_;
  std::vector<std::thread> threads_;  // started with the first input read ahead
  bool refused_ = false;              // the system started none of them
  // The reader of the thread driving the run, made at its first use.
  std::unique_ptr<AheadReader> ownReader_;
  bool ownUnmade_ = false;  // it could not be made (out of memory)
};

}  // namespace colbin
