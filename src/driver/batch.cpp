#include "driver/batch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "binning/byte_io.h"
#include "binning/matrix_reader.h"
#include "binning/seeds.h"
#include "codec/stream_stack.h"
#include "driver/binned.h"
#include "driver/input_policy.h"
#include "driver/list_dir.h"
#include "driver/manifest.h"
#include "driver/output_path.h"
#include "driver/small_files_ahead.h"
#include "driver/sparse_inputs.h"
#include "platform/files.h"

namespace colbin {

namespace {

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

// The --seed seeds when there are some, else the clock's.
SeedSource& chosenSeeds(std::optional<FixedSeeds>& fixedSeeds, SeedSource& clockSeeds) {
  if (fixedSeeds) return *fixedSeeds;
  return clockSeeds;
}

// The reading of one input after another on one thread, with the thread's
// row engine and an output buffer kept from file to file. A compressed
// output is compressed, and a BGZF input decoded, on the threads that write
// its rows.
class InputBinner {
 public:
  // `ahead`: the inputs are read ahead of their turn.
  // `waits`: the run's waiting for files other programs hold.
  // `wholeFiles`: held while a file whose readers take every thread of the
  // run is read (see MatrixCompanions::oneAtATime).
  InputBinner(ParallelRows& rows, const BatchSettings& settings, const simd::ScanKernels& kernels, Clock& clock,
              platform::HoldWaits& waits, std::mutex& wholeFiles, bool ahead)
      : reader_(rows),
        pool_(rows.pool()),
        settings_(settings),
        kernels_(kernels),
        clock_(clock),
        waits_(waits),
        wholeFiles_(wholeFiles),
        ahead_(ahead) {}

  // Creates the output's temporary file, reads `input` and writes its rows
  // there, saying in `account` what happened. The bins are drawn from
  // `seeds`, and told to the account with the header. A progress line is
  // drawn when `progress` is not null. Where the output's folder takes no
  // new file, the output is rewritten into the earlier output's file (see
  // platform::OutputFile): read ahead, the input is then left for its turn
  // (`binned.atTurn`), and at its turn, an input that cannot be opened, or
  // fails before any row is written, leaves the earlier output as it was.
  void bin(const Input& input, const OutputNames& names, Account& account, SeedSource& seeds, ProgressLine* progress,
           Binned& binned);

 private:
  MatrixReader reader_;  // on the thread's pool
  WorkerPool& pool_;     // the rows', on which the codecs of an input work too
  const BatchSettings& settings_;
  const simd::ScanKernels& kernels_;
  Clock& clock_;
  platform::HoldWaits& waits_;
  std::mutex& wholeFiles_;
  const bool ahead_;
  OutputBuffer out_{nullptr};
};

// The reader's header facts and bins, told to the account as the input's.
class HeaderToAccount final : public HeaderListener {
 public:
  HeaderToAccount(Account& account, const std::string& listfile) : account_(account), listfile_(listfile) {}
  void headerRead(const HeaderFacts& facts, std::string_view header, const BinTable& bin_indexmaps) override {
    account_.headerRead(listfile_, facts, header, bin_indexmaps);
  }

 private:
  Account& account_;
  const std::string& listfile_;
};

void InputBinner::bin(const Input& input, const OutputNames& names, Account& account, SeedSource& seeds,
                      ProgressLine* progress, Binned& binned) {
  const std::string& listfile = input.path;
  const std::string& outPath = names.outPath;
  binned.haveOutput = true;
  if (auto err =
          binned.refused ? binned.refused : binned.outputfile.create(names.outSystemPath, InputPolicy::kRewrite)) {
    account.failure(Account::Step::Creating, outPath, *err);
    binned.haveOutput = false;
  }
  if (binned.outputfile.rewriting() && !InputPolicy::mayRewrite(ahead_)) {
    binned.outputfile.discard();  // closed untouched
    binned.haveOutput = false;
    binned.atTurn = true;
    return;
  }
  const bool haveOutput = binned.haveOutput;
  // Nothing rewritten: the earlier output is kept as it was.
  const auto keepEarlierOutput = [&binned] {
    if (!binned.outputfile.rewriting() || binned.outputfile.written()) return;
    binned.outputfile.discard();
    binned.haveOutput = false;
  };

  auto matfile = std::make_shared<platform::InputFile>();
  ReportingSink sink(binned.outputfile, outPath, account);
  // A FIFO's first read waits for a writer; the progress line says so.
  platform::InputFile::WaitingForWriter waiting;
  if (progress) waiting = [progress](bool waits) { progress->waitingForWriter(waits); };
  if (auto err = matfile->open(input.systemPath, std::move(waiting), &waits_)) {
    account.failure(Account::Step::Opening, listfile, *err);
    keepEarlierOutput();
    return;
  }
  seeds.startFile(input.name);
  if (progress) progress->start(listfile, matfile->size());
  HeaderToAccount header(account, listfile);
  const MatrixCompanions companions = companionsOf(input, settings_.run.layer, settings_.threads, &wholeFiles_);
  const ReaderServices services{header, clock_, seeds, kernels_, settings_.run.shape, &companions, matrixFormats()};
  MatrixReport report;
  std::int64_t invalidUnits = 0;
  std::uint64_t firstInvalidOffset = 0;
  std::optional<IoError> finished;
  bool stacksFailed = false;
  try {
    // The text of the input as its first bytes say it is stored (gzip,
    // UTF-16, CR line ends), and the output stored the same way. Progress
    // counts the file's own bytes, compressed ones for gzip.
    codec::InputStack text(
        matfile,
        [progress](std::uint64_t bytes) {
          if (progress) progress->advance(bytes);
        },
        pool_);
    codec::OutputStack encoded(text, sink, pool_);
    // A 10x folder's or an .mtx file's output is plain text.
    ByteSink* const rows = input.sparse ? static_cast<ByteSink*>(&sink) : &encoded;
    out_.reset(haveOutput ? rows : nullptr);
    report = reader_.read(text, out_, services, settings_.blockSize, text.busyThreads());
    out_.flush();
    out_.reset(nullptr);  // the sinks end here
    // An output with no bins drawn is dropped: nothing completes it. A
    // sparse matrix's rows went to the sink itself.
    const bool undrawable = report.header && report.header->undrawable;
    if (haveOutput && !input.sparse && !undrawable) finished = encoded.finish();
    invalidUnits = text.invalidUnits();
    firstInvalidOffset = text.firstInvalidOffset();
  } catch (const std::bad_alloc&) {
    // Out of memory while the stacks were made or completed (the reading
    // itself says so in its report): this input's read failure. Its output,
    // never completed (a gzip one would not even be a whole file), is
    // dropped as after a failed write, so an earlier output stays. The
    // buffer no longer leads to the stacks, which are gone.
    report.readError = IoError{"read", "out of memory"};
    stacksFailed = true;
    try {
      out_.reset(nullptr);
    } catch (const std::bad_alloc&) {
      // Its first capacity back another time: it is sound without it.
    }
  }
  binned.rows = report.rows;
  if (finished && !sink.failed()) account.failure(Account::Step::Writing, outPath, *finished);
  if (progress) progress->finish();
  if (report.readError) {
    account.failure(Account::Step::Reading, listfile, *report.readError);
    keepEarlierOutput();
  }
  if (report.header && report.header->undrawable) {
    // The bins cannot be drawn (--disjoint): the file fails, and its output,
    // which holds no row, is dropped, so that an earlier output stays.
    // Its data lines are not read.
    account.binsUndrawable(listfile, report.shape, report.header->cols);
    binned.rows.reset();
    keepEarlierOutput();
    binned.writeFailed = true;
    return;
  }
  if (report.shortLines > 0) account.shortLines(listfile, report.shortLines, report.firstShortLine);
  if (invalidUnits > 0) account.invalidUtf16(listfile, invalidUnits, firstInvalidOffset + 1);
  account.matrixNotes(listfile, report);
  binned.writeFailed = sink.failed() || stacksFailed;
}

// Where the outputs of a run go: the directory the account names them in,
// and its system form, worked out once like the inputs'.
struct OutputPlace {
  std::optional<std::string> dirPth;  // -o DIR as given; none: beside the inputs
  std::string systemDir;
};

OutputPlace outputPlaceOf(const std::string& dirPth, const BatchSettings& settings) {
  // outputPathFor changes the directory part of a path too when it holds
  // ".txt"; no ".txt" spans the separator, so the output of DIR + sep + name
  // is outputPathFor(DIR) + sep + outputPathFor(name).
  if (!settings.run.outputDir) return OutputPlace{std::nullopt, platform::systemDirectory(outputPathFor(dirPth))};
  return OutputPlace{settings.run.outputDir, platform::systemDirectory(*settings.run.outputDir)};
}

// The outputs' names of `input`: its listed path made an output path beside
// it, or its name made an output name in the directory of -o, as given.
OutputNames namesFor(const Input& input, const OutputPlace& place) {
  const std::string outName = outputNameOf(input);
  std::string outPath = place.dirPth ? *place.dirPth + std::string(platform::PthSep) + outName : outputPathOf(input);
  return OutputNames{std::move(outPath), platform::systemPathIn(place.systemDir, outName)};
}

// The reading of small inputs ahead of their turn on one worker thread, with
// an engine of its own (ParallelRows(1): a small file is one block).
class AheadBinner final : public AheadReader {
 public:
  // `renderers`: the run account's, which make ahead what they can of the
  // events of the inputs read.
  AheadBinner(const BatchSettings& settings, const simd::ScanKernels& kernels, Clock& clock, SeedSource& clockSeeds,
              platform::HoldWaits& waits, std::mutex& wholeFiles, const std::vector<Input>& inputfiles,
              const OutputPlace& outputPlace, const std::vector<AccountRenderer*>& renderers)
      : binner_(rows_, settings, kernels, clock, waits, wholeFiles, true),
        renderers_(renderers),
        clockSeeds_(clockSeeds),
        inputfiles_(inputfiles),
        outputPlace_(outputPlace) {
    if (settings.run.seed) fixedSeeds_.emplace(*settings.run.seed);
  }

  void read(AheadJob& job) override {
    const Input& input = inputfiles_[job.index];
    const OutputNames names = namesFor(input, outputPlace_);
    job.deferred.makeAheadFor(renderers_);
    job.inputBefore = platform::fileStatusOf(input.systemPath);
    job.binned.refused = InputPolicy::creationRefused(names.outSystemPath, platform::fileStatusOf(names.outSystemPath));
    binner_.bin(input, names, job.deferred.account(), chosenSeeds(fixedSeeds_, clockSeeds_), nullptr, job.binned);
  }

 private:
  ParallelRows rows_{1};
  InputBinner binner_;
  const std::vector<AccountRenderer*>& renderers_;
  // --seed seeds depend on the file being read, so each thread has its own;
  // clock seeds are the run's, drawn in turn.
  std::optional<FixedSeeds> fixedSeeds_;
  SeedSource& clockSeeds_;
  const std::vector<Input>& inputfiles_;
  const OutputPlace& outputPlace_;
};

// Whether the output in `binned` is complete and may be put at its name: made,
// and with no failed write (the temporary file of one that failed is
// dropped, leaving the earlier output, if any, as it was).
bool outputComplete(Binned& binned) {
  if (!binned.haveOutput) return false;
  if (binned.writeFailed) {
    binned.outputfile.discard();
    return false;
  }
  return true;
}

// Renames the complete output in `binned` over `atOutput`, the file at its
// name, and tells `policy` the file it is then.
void putOutputAtName(Binned& binned, const OutputNames& names, const std::optional<platform::FileStatus>& atOutput,
                     InputPolicy& policy, Account& account, platform::HoldWaits& waits) {
  if (auto err = binned.outputfile.putAtName(atOutput, &waits)) {
    account.failure(Account::Step::Writing, names.outPath, *err);
    return;
  }
  if (const std::optional<platform::FileId> id = platform::fileIdOf(names.outSystemPath)) {
    policy.outputPut(names, *id);
  }
}

}  // namespace

void runBatch(const std::string& dirPth, const BatchSettings& settings, Account& account, Clock& clock) {
  const Result<std::vector<Input>> listed = ListDir(dirPth);
  if (!listed.ok()) {
    account.failure(Account::Step::Listing, dirPth, *listed.error);
    return;
  }
  // The account lists the inputs this run reads: with --shard, those of its
  // shard; the others, read by other jobs, are never replaced.
  InputPolicy::Dealt dealt = InputPolicy::deal(listed.value, settings.run.shard);
  const std::vector<Input>& inputfiles = dealt.mine;
  account.list(inputfiles);
  // The manifest is told the bins of every input, for this batch.
  struct ManifestTold {
    Account& account;
    Manifest* manifest;
    ~ManifestTold() {
      if (manifest) account.removeRenderer(*manifest);
    }
  } manifestTold{account, settings.manifest};
  if (settings.manifest) account.addRenderer(*settings.manifest);

  InputPolicy policy(
      inputfiles, settings.manifest ? settings.manifest->id() : std::nullopt, settings.smallFile,
      InputPolicy::Scope{std::move(dealt.elsewhere), settings.run.outputDir.has_value(), settings.report});
  const simd::ScanKernels& kernels = settings.kernels ? *settings.kernels : simd::bestScanKernels();
  // One source for the whole run: clock seeds never repeat in it.
  ClockSeeds clockSeeds(clock);
  std::optional<FixedSeeds> fixedSeeds;
  if (settings.run.seed) fixedSeeds.emplace(*settings.run.seed);
  SeedSource& seeds = chosenSeeds(fixedSeeds, clockSeeds);
  // The run's threads: they write the rows, decode BGZF inputs and
  // compress outputs, of every file.
  WorkerPool pool(settings.threads, WorkerPool::Start::Later);
  ParallelRows rows(pool, settings.parallelBlockSize);
  pool.start();
  // The threads the system let start are the run's: reading ahead takes no
  // more.
  const unsigned threads = pool.threads();
  if (threads < std::clamp(settings.threads, 1U, ParallelRows::kMaxThreads)) {
    account.fewerThreads(threads, settings.threads);
  }
  platform::HoldWaits waits;
  std::mutex wholeFiles;
  InputBinner binner(rows, settings, kernels, clock, waits, wholeFiles, false);
  const OutputPlace outputPlace = outputPlaceOf(dirPth, settings);
  // Fixed for the batch from here on, the workers read them.
  const std::vector<AccountRenderer*> renderers = account.renderers();
  SmallFilesAhead ahead(pool, policy, inputfiles.size(), [&] {
    return std::make_unique<AheadBinner>(settings, kernels, clock, clockSeeds, waits, wholeFiles, inputfiles,
                                         outputPlace, renderers);
  });
  auto skips = [&](std::size_t i, const std::optional<Account::Skip>& why) {
    if (why) account.skipped(inputfiles[i].path, *why);
    return why.has_value();
  };

  // The turn of input `i`: the rows it read, when it was read.
  auto turn = [&](std::size_t i, const OutputNames& names) -> std::optional<std::int64_t> {
    const Input& input = inputfiles[i];
    // An input read ahead is taken as if it were read now: the rules are
    // asked at its turn, when the outputs before it have been put at their names.
    std::unique_ptr<AheadJob> job = ahead.takeTurn(i);
    if (skips(i, policy.skipByName(i))) return std::nullopt;
    std::optional<platform::FileStatus> atOutput = platform::fileStatusOf(names.outSystemPath);
    if (skips(i, policy.skipForOutput(i, names.outPath, atOutput))) return std::nullopt;

    // An output to be rewritten in its file waits for its turn: read it now.
    if (job && job->binned.atTurn) job.reset();
    if (job && !InputPolicy::aheadStands(job->inputBefore, platform::fileStatusOf(input.systemPath),
                                         job->binned.writeFailed)) {
      job.reset();
      ahead.dropAhead(i);
    }
    if (job) {
      account.add(job->deferred);
      if (outputComplete(job->binned)) putOutputAtName(job->binned, names, atOutput, policy, account, waits);
      return job->binned.rows;
    }
    Binned binned;
    binned.refused = InputPolicy::creationRefused(names.outSystemPath, atOutput);
    binner.bin(input, names, account, seeds, settings.progress, binned);
    if (!outputComplete(binned)) return binned.rows;
    // What is at the output's name is looked at again just before the
    // output replaces it, in case a file was put there while it was read.
    atOutput = platform::fileStatusOf(names.outSystemPath);
    if (skips(i, policy.skipForOutput(i, names.outPath, atOutput))) return binned.rows;
    putOutputAtName(binned, names, atOutput, policy, account, waits);
    return binned.rows;
  };
  for (std::size_t i = 0; i < inputfiles.size(); ++i) {
    const OutputNames names = namesFor(inputfiles[i], outputPlace);
    account.inputStarted(inputfiles[i].path, names.outPath);
    const std::optional<std::int64_t> rows = turn(i, names);
    account.inputFinished(inputfiles[i].path, rows);
  }
}

}  // namespace colbin
