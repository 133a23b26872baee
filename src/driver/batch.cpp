#include "driver/batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "binning/byte_io.h"
#include "binning/matrix_reader.h"
#include "binning/seeds.h"
#include "codec/gzip.h"
#include "codec/gzip_stream.h"
#include "codec/read_ahead.h"
#include "codec/text_stream.h"
#include "driver/list_dir.h"
#include "driver/manifest.h"
#include "driver/output_path.h"
#include "platform/files.h"

namespace colbin {

namespace {

struct FileIdHash {
  std::size_t operator()(const platform::FileId& id) const {
    return std::hash<std::uint64_t>()(id.index * 0x9E3779B97F4A7C15ULL ^ id.volume);
  }
};

// For every file among the inputs, the position in the list of the last
// input that leads to it: an output that is that file may be written only
// once that input has been read.
using LastReadAt = std::unordered_map<platform::FileId, std::size_t, FileIdHash>;

LastReadAt lastReadAt(const std::vector<Input>& inputfiles) {
  LastReadAt last;
  for (std::size_t i = 0; i < inputfiles.size(); ++i) {
    if (inputfiles[i].id) last[*inputfiles[i].id] = i;
  }
  return last;
}

// The input not yet read (after position `i`) that the file `out`, now at
// the output's name, is, through a link or another spelling of its name (a
// case-insensitive file system); else the input at `i` itself when the output
// is that file; else none. Replacing the output would take that input away
// before it is read.
const Input* unreadInputIn(const platform::FileId& out, const std::vector<Input>& inputfiles, std::size_t i,
                           const LastReadAt& last) {
  const auto at = last.find(out);
  if (at == last.end() || at->second < i) return nullptr;
  for (std::size_t k = i + 1; k <= at->second; ++k) {
    if (inputfiles[k].id == out) return &inputfiles[k];
  }
  return &inputfiles[i];
}

// The output file as the reader's sink: a failed write is reported the moment
// it happens, in its place in the account, and later writes are dropped.
class ReportingSink final : public ByteSink {
 public:
  ReportingSink(ByteSink& file, const std::string& path, Account& account)
      : file_(file), path_(path), account_(account) {}
  std::optional<IoError> write(const char* data, std::size_t size) override {
    std::optional<IoError> err = file_.write(data, size);
    if (err) {
      account_.failure(Account::Step::Writing, path_, *err);
      failed_ = true;
    }
    return err;
  }
  bool failed() const { return failed_; }

 private:
  ByteSink& file_;
  const std::string& path_;
  Account& account_;
  bool failed_ = false;
};

// An input as the reader gets it: its first two bytes are read ahead to tell
// gzip data (1f 8b, whatever the name) from text, then handed on first. An
// input that ends or fails within them ends the same way here.
class SniffedInput final : public ByteSource {
 public:
  explicit SniffedInput(ByteSource& file) : file_(file) {
    char byte[2];
    while (head_.size() < 2) {
      ReadResult r = file_.read(byte, 2 - head_.size());
      if (r.error || r.value == 0) {
        ending_ = std::move(r);
        break;
      }
      head_.append(byte, r.value);
    }
  }
  bool gzip() const { return codec::looksGzip(head_.data(), head_.size()); }
  ReadResult read(char* dst, std::size_t capacity) override {
    if (taken_ < head_.size()) {
      const std::size_t n = std::min(capacity, head_.size() - taken_);
      std::memcpy(dst, head_.data() + taken_, n);
      taken_ += n;
      return ReadResult{n, std::nullopt};
    }
    if (ending_) return *ending_;
    return file_.read(dst, capacity);
  }

 private:
  ByteSource& file_;
  std::string head_;
  std::size_t taken_ = 0;
  std::optional<ReadResult> ending_;
};

// Why the entry now at the output's name `outPath` must not be replaced yet
// (it is an input not yet read, or this run's manifest); none when it may.
// `existing` is that entry's status, looked up by the caller (none when there
// is no entry).
std::optional<std::string> skipReason(const std::optional<platform::FileStatus>& existing, const std::string& outPath,
                                      const std::vector<Input>& inputfiles, std::size_t i, const LastReadAt& last,
                                      const Manifest* manifest) {
  if (!existing) return std::nullopt;
  const Input& input = inputfiles[i];
  if (manifest && manifest->isFile(existing->id)) {
    return "its output " + outPath + " is this run's manifest, so writing it would overwrite the manifest";
  }
  const Input* unread = unreadInputIn(existing->id, inputfiles, i, last);
  if (unread == nullptr) return std::nullopt;
  if (unread == &input) return "its output " + outPath + " is the same file, so writing it would overwrite the input";
  return "its output " + outPath + " is the same file as " + unread->path +
         ", an input not yet read, so writing it would overwrite that input";
}

// skipReason, said in the account when there is one.
bool skipsForAnInput(const std::optional<platform::FileStatus>& existing, const std::string& outPath,
                     const std::vector<Input>& inputfiles, std::size_t i, const LastReadAt& last,
                     const Manifest* manifest, Account& account) {
  const std::optional<std::string> why = skipReason(existing, outPath, inputfiles, i, last, manifest);
  if (why) account.skipped(inputfiles[i].path, *why);
  return why.has_value();
}

// The --seed seeds when there are some, else the clock's.
SeedSource& chosenSeeds(std::optional<FixedSeeds>& fixedSeeds, SeedSource& clockSeeds) {
  if (fixedSeeds) return *fixedSeeds;
  return clockSeeds;
}

// Where an input's output goes: the path the account prints, and the path
// the file calls take.
struct OutputNames {
  std::string outPath;
  std::string outSystemPath;
};

// What binning an input leaves for its turn to come: the output's temporary
// file, and whether it was made and whether a write to it failed.
struct Binned {
  platform::OutputFile outputfile;
  bool haveOutput = false;
  bool writeFailed = false;
};

// The reading of one input after another on one thread, with the thread's
// row engine and an output buffer kept from file to file.
class InputBinner {
 public:
  InputBinner(ParallelRows& rows, const BatchSettings& settings, const simd::ScanKernels& kernels, Clock& clock)
      : reader_(rows), settings_(settings), kernels_(kernels), clock_(clock) {}

  // Creates the output's temporary file, reads `input` and writes its rows
  // there, saying in `account` what happened. The bins are drawn from
  // `seeds`, and told to `listener` (when not null). A progress line is
  // drawn when `progress` is not null.
  void bin(const Input& input, const OutputNames& names, Account& account, SeedSource& seeds, BinsListener* listener,
           ProgressLine* progress, Binned& binned);

 private:
  MatrixReader reader_;  // on the thread's pool
  const BatchSettings& settings_;
  const simd::ScanKernels& kernels_;
  Clock& clock_;
  OutputBuffer out_{nullptr};
};

void InputBinner::bin(const Input& input, const OutputNames& names, Account& account, SeedSource& seeds,
                      BinsListener* listener, ProgressLine* progress, Binned& binned) {
  const std::string& listfile = input.path;
  const std::string& outPath = names.outPath;
  binned.haveOutput = true;
  if (auto err = binned.outputfile.create(names.outSystemPath)) {
    account.failure(Account::Step::Creating, outPath, *err);
    binned.haveOutput = false;
  }
  const bool haveOutput = binned.haveOutput;

  platform::InputFile matfile;
  ReportingSink sink(binned.outputfile, outPath, account);
  if (auto err = matfile.open(input.systemPath)) {
    account.failure(Account::Step::Opening, listfile, *err);
    return;
  }
  seeds.startFile(input.name);
  // Progress counts the file's own bytes, compressed ones for gzip.
  if (progress) progress->start(listfile, matfile.size());
  ProgressSource counted(matfile, progress);
  SniffedInput sniffed(counted);
  const ReaderServices services{account.echo(), clock_, seeds, kernels_, listener};
  MatrixReport report;
  std::int64_t invalidUnits = 0;
  std::uint64_t firstInvalidOffset = 0;
  // Reads the text of `raw` (UTF-16 decoded, CR line ends turned into
  // LF) and writes the rows to `rawOut` in the input's encoding.
  auto binText = [&](ByteSource& raw, ByteSink& rawOut, unsigned busyThreads) -> std::optional<IoError> {
    codec::TextInput text(raw);
    codec::TextOutput encoded(rawOut, text.encoding());
    out_.reset(haveOutput ? &encoded : nullptr);
    report = reader_.read(text, out_, services, settings_.blockSize, busyThreads);
    out_.flush();
    const bool failed = out_.error().has_value();
    out_.reset(nullptr);  // the sinks end here
    invalidUnits = text.invalidUnits();
    firstInvalidOffset = text.firstInvalidOffset();
    return haveOutput && !failed ? encoded.finish() : std::nullopt;
  };
  std::optional<IoError> finished;
  if (sniffed.gzip()) {
    // A gzip input is decompressed on a thread of its own, ahead of the
    // reader, and its output is written gzip-compressed too.
    codec::GzipSource inflated(sniffed);
    codec::ReadAheadSource ahead(inflated);
    codec::GzipSink deflated(sink);
    finished = binText(ahead, deflated, 1);  // the decompression has a thread
    // The member is completed even after a read failure, so the rows
    // before it make a valid gzip file.
    if (!finished && haveOutput) finished = deflated.finish();
  } else {
    finished = binText(sniffed, sink, 0);
  }
  if (finished && !sink.failed()) account.failure(Account::Step::Writing, outPath, *finished);
  if (progress) progress->finish();
  if (report.readError) account.failure(Account::Step::Reading, listfile, *report.readError);
  if (report.shortLines > 0) account.shortLines(listfile, report.shortLines, report.firstShortLine);
  if (invalidUnits > 0) account.invalidUtf16(listfile, invalidUnits, firstInvalidOffset + 1);
  binned.writeFailed = sink.failed();
}

// The manifest rows of an input read ahead of its turn, kept in its account.
class DeferredManifestRows final : public BinsListener {
 public:
  DeferredManifestRows(DeferredAccount& deferred, const std::string& listfile)
      : deferred_(deferred), listfile_(listfile) {}
  void binsDrawn(std::string_view header, const BinTable& bin_indexmaps) override {
    deferred_.manifestRows(Manifest::rowsFor(listfile_, header, bin_indexmaps));
  }

 private:
  DeferredAccount& deferred_;
  const std::string& listfile_;
};

// An input read ahead of its turn, and all it said.
struct AheadJob {
  std::size_t index = 0;
  OutputNames names;
  DeferredAccount deferred;
  Binned binned;
  std::exception_ptr thrown;  // what stopped it, to be thrown at its turn
  bool done = false;          // guarded by the workers' mutex
};

// Threads that read small inputs ahead of their turn, several at once, each
// with an engine of its own (one thread per file: a small file is one block).
class AheadWorkers {
 public:
  AheadWorkers(unsigned count, const BatchSettings& settings, const simd::ScanKernels& kernels, Clock& clock,
               SeedSource& clockSeeds, const std::vector<Input>& inputfiles);
  ~AheadWorkers();
  AheadWorkers(const AheadWorkers&) = delete;
  AheadWorkers& operator=(const AheadWorkers&) = delete;

  void start(AheadJob& job);
  // Waits until `job` is done.
  void await(AheadJob& job);

 private:
  void work();

  const BatchSettings& settings_;
  const simd::ScanKernels& kernels_;
  Clock& clock_;
  SeedSource& clockSeeds_;
  const std::vector<Input>& inputfiles_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<AheadJob*> queue_;  // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  std::vector<std::thread> threads_;
};

AheadWorkers::AheadWorkers(unsigned count, const BatchSettings& settings, const simd::ScanKernels& kernels,
                           Clock& clock, SeedSource& clockSeeds, const std::vector<Input>& inputfiles)
    : settings_(settings), kernels_(kernels), clock_(clock), clockSeeds_(clockSeeds), inputfiles_(inputfiles) {
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

AheadWorkers::~AheadWorkers() {
  {
    // Jobs not yet started are dropped; their inputs were not touched.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void AheadWorkers::start(AheadJob& job) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(&job);
  }
  queued_.notify_one();
}

void AheadWorkers::await(AheadJob& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return job.done; });
}

void AheadWorkers::work() {
  ParallelRows rows(1);
  InputBinner binner(rows, settings_, kernels_, clock_);
  // --seed seeds depend on the file being read, so each thread has its own;
  // clock seeds are the run's, drawn in turn.
  std::optional<FixedSeeds> fixedSeeds;
  if (settings_.seed) fixedSeeds.emplace(*settings_.seed);
  SeedSource& seeds = chosenSeeds(fixedSeeds, clockSeeds_);
  for (;;) {
    AheadJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
    }
    try {
      const Input& input = inputfiles_[job->index];
      std::optional<DeferredManifestRows> listener;
      if (settings_.manifest) listener.emplace(job->deferred, input.path);
      binner.bin(input, job->names, job->deferred.account(), seeds, listener ? &*listener : nullptr, nullptr,
                 job->binned);
    } catch (...) {
      job->thrown = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job->done = true;
    }
    finished_.notify_all();
  }
}

// The output of input `i` put in place once it is complete, unless a write
// failed or the entry at its name has become an input not yet read.
void putOutputInPlace(Binned& binned, const OutputNames& names, const std::vector<Input>& inputfiles, std::size_t i,
                      const LastReadAt& last, const Manifest* manifest, Account& account) {
  if (!binned.haveOutput) return;
  // A failed write leaves the earlier output, if any, as it was.
  if (binned.writeFailed) {
    binned.outputfile.discard();
    return;
  }
  const std::optional<platform::FileStatus> existing = platform::fileStatusOf(names.outSystemPath);
  if (skipsForAnInput(existing, names.outPath, inputfiles, i, last, manifest, account)) {
    binned.outputfile.discard();
    return;
  }
  if (auto err = binned.outputfile.putInPlace(existing)) account.failure(Account::Step::Writing, names.outPath, *err);
}

}  // namespace

void runBatch(const std::string& dirPth, const BatchSettings& settings, Account& account, Clock& clock) {
  const Result<std::vector<Input>> listed = ListDir(dirPth);
  if (!listed.ok()) {
    account.failure(Account::Step::Listing, dirPth, *listed.error);
    return;
  }
  const std::vector<Input>& inputfiles = listed.value;
  account.list(inputfiles);

  const LastReadAt last = lastReadAt(inputfiles);
  const simd::ScanKernels& kernels = settings.kernels ? *settings.kernels : simd::bestScanKernels();
  // One source for the whole run: clock seeds never repeat in it.
  ClockSeeds clockSeeds(clock);
  std::optional<FixedSeeds> fixedSeeds;
  if (settings.seed) fixedSeeds.emplace(*settings.seed);
  SeedSource& seeds = chosenSeeds(fixedSeeds, clockSeeds);
  ParallelRows rows(settings.threads, settings.parallelBlockSize);  // its threads serve every file
  InputBinner binner(rows, settings, kernels, clock);
  // The outputs' directory in the system's form, worked out once like the
  // inputs'. outputPathFor changes the directory part of a path too when it
  // holds ".txt"; no ".txt" spans the separator, so the output of DIR + sep +
  // name is outputPathFor(DIR) + sep + outputPathFor(name).
  const std::string outputSystemDir = platform::systemDirectory(outputPathFor(dirPth));
  auto namesFor = [&](const Input& input) {
    return OutputNames{outputPathFor(input.path), platform::systemPathIn(outputSystemDir, outputPathFor(input.name))};
  };

  // Small inputs are read ahead of their turn, as many at once as there are
  // threads: one file is one block for the row engine, so files are what
  // keeps every thread busy. Each is read into its own temporary file and
  // keeps what it says; at its turn, its checks are made again as if it had
  // not been read yet, its account is added and its output put in place.
  // So the account, the outputs and the order of everything are those of
  // a run that takes the inputs one at a time.
  const unsigned aheadCount = settings.threads > 1 ? std::min(settings.threads, platform::kMostTemporaries - 1) : 0;
  // Inputs read ahead or waiting for their turn: a few per worker, so that
  // a worker goes on to the next while the one before is taken in turn.
  const std::size_t aheadWindow = std::min<std::size_t>(std::size_t{4} * aheadCount, platform::kMostTemporaries - 1);
  // The jobs outlive the workers, which are stopped first if the loop ends
  // early (an exception), so no worker is left with a job that is gone.
  std::deque<std::unique_ptr<AheadJob>> ahead;  // for the inputs from the one in hand on, in order
  std::optional<AheadWorkers> aheadWorkers;
  std::size_t nextAhead = 0;  // the first input not yet considered
  // The first input found not small: none past it is read before its turn
  // (none found: the end of the list).
  std::size_t atTurn = inputfiles.size();
  // Whether input `k` may be read ahead: a regular file of at most the
  // small size when listed, neither the manifest nor a name without ".txt"
  // (those are skipped at their turn); every other input is read at its
  // turn. Reading ahead changes nothing on the disk but a temporary file,
  // and no output put in place before an input's turn can be that input
  // (its own checks would have skipped it), so what is read ahead is what
  // would be read at the input's turn.
  auto takesAhead = [&](std::size_t k) {
    const Input& input = inputfiles[k];
    if (!input.id || !input.regularSize || *input.regularSize > settings.smallFile) return false;
    if (settings.manifest && settings.manifest->isFile(input.id)) return false;
    return outputPathFor(input.path) != input.path;
  };
  // Reads ahead from the input in hand, `i`, up to the first one that is not
  // small: that one waits for its turn, when no other is being read, and
  // has every thread.
  auto readAhead = [&](std::size_t i) {
    if (aheadCount == 0) return;
    if (atTurn < inputfiles.size()) {
      if (atTurn >= i) return;  // not yet past it (at it: it is read now)
      atTurn = inputfiles.size();
    }
    nextAhead = std::max(nextAhead, i);
    while (ahead.size() < aheadWindow && nextAhead < inputfiles.size()) {
      if (!takesAhead(nextAhead)) {
        atTurn = nextAhead++;
        return;
      }
      if (!aheadWorkers) aheadWorkers.emplace(aheadCount, settings, kernels, clock, clockSeeds, inputfiles);
      auto job = std::make_unique<AheadJob>();
      job->index = nextAhead;
      job->names = namesFor(inputfiles[nextAhead]);
      aheadWorkers->start(*job);
      ahead.push_back(std::move(job));
      ++nextAhead;
    }
  };

  for (std::size_t i = 0; i < inputfiles.size(); ++i) {
    const Input& input = inputfiles[i];
    const std::string& listfile = input.path;
    readAhead(i);
    if (!ahead.empty() && ahead.front()->index == i) {
      std::unique_ptr<AheadJob> job = std::move(ahead.front());
      ahead.pop_front();
      aheadWorkers->await(*job);
      if (job->thrown) std::rethrow_exception(job->thrown);
      // Its turn: the check made before reading, made again now, as the
      // outputs before it may have changed the entry at its output's name.
      if (skipsForAnInput(platform::fileStatusOf(job->names.outSystemPath), job->names.outPath, inputfiles, i, last,
                          settings.manifest, account)) {
        job->binned.outputfile.discard();
        continue;
      }
      account.add(job->deferred, [&](const std::string& rows) { settings.manifest->writeRows(rows); });
      putOutputInPlace(job->binned, job->names, inputfiles, i, last, settings.manifest, account);
      continue;
    }

    if (settings.manifest && settings.manifest->isFile(input.id)) {
      account.skipped(listfile, "it is this run's manifest");
      continue;
    }
    const OutputNames names = namesFor(input);
    if (names.outPath == listfile) {
      account.skipped(listfile, "its name holds no \".txt\", so the output would overwrite it");
      continue;
    }
    // The output is compared with the inputs before anything is read, and
    // again just before it replaces the entry at its name, in case a file
    // was put there in between.
    if (skipsForAnInput(platform::fileStatusOf(names.outSystemPath), names.outPath, inputfiles, i, last,
                        settings.manifest, account))
      continue;
    if (settings.manifest) settings.manifest->startFile(listfile);
    Binned binned;
    binner.bin(input, names, account, seeds, settings.manifest, settings.progress, binned);
    putOutputInPlace(binned, names, inputfiles, i, last, settings.manifest, account);
  }
}

}  // namespace colbin
