#include "driver/batch.h"

#include <algorithm>
#include <cstring>
#include <memory>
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

// Whether the entry now at the output's name `outPath` is an input that must
// not be replaced yet, or this run's manifest; if so, says so in the account.
// `existing` is that entry's status, looked up by the caller (none when there
// is no entry).
bool skipsForAnInput(const std::optional<platform::FileStatus>& existing, const std::string& outPath,
                     const std::vector<Input>& inputfiles, std::size_t i, const LastReadAt& last,
                     const Manifest* manifest, Account& account) {
  if (!existing) return false;
  const Input& input = inputfiles[i];
  if (manifest && manifest->isFile(existing->id)) {
    account.skipped(input.path,
                    "its output " + outPath + " is this run's manifest, so writing it would overwrite the manifest");
    return true;
  }
  const Input* unread = unreadInputIn(existing->id, inputfiles, i, last);
  if (unread == nullptr) return false;
  if (unread == &input) {
    account.skipped(input.path, "its output " + outPath + " is the same file, so writing it would overwrite the input");
  } else {
    account.skipped(input.path, "its output " + outPath + " is the same file as " + unread->path +
                                    ", an input not yet read, so writing it would overwrite that input");
  }
  return true;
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
  std::unique_ptr<SeedSource> seeds;  // one for the whole run: clock seeds never repeat in it
  if (settings.seed) {
    seeds = std::make_unique<FixedSeeds>(*settings.seed);
  } else {
    seeds = std::make_unique<ClockSeeds>(clock);
  }
  ParallelRows rows(settings.threads, settings.parallelBlockSize);  // its threads serve every file
  // The outputs' directory in the system's form, worked out once like the
  // inputs'. outputPathFor changes the directory part of a path too when it
  // holds ".txt"; no ".txt" spans the separator, so the output of DIR + sep +
  // name is outputPathFor(DIR) + sep + outputPathFor(name).
  const std::string outputSystemDir = platform::systemDirectory(outputPathFor(dirPth));

  for (std::size_t i = 0; i < inputfiles.size(); ++i) {
    const Input& input = inputfiles[i];
    const std::string& listfile = input.path;
    if (settings.manifest && settings.manifest->isFile(input.id)) {
      account.skipped(listfile, "it is this run's manifest");
      continue;
    }
    const std::string outPath = outputPathFor(listfile);
    if (outPath == listfile) {
      account.skipped(listfile, "its name holds no \".txt\", so the output would overwrite it");
      continue;
    }
    // outPath is what the account prints; the files are reached through this.
    const std::string outSystemPath = platform::systemPathIn(outputSystemDir, outputPathFor(input.name));

    // The output is compared with the inputs before anything is read, and
    // again just before it replaces the entry at its name, in case a file
    // was put there in between.
    if (skipsForAnInput(platform::fileStatusOf(outSystemPath), outPath, inputfiles, i, last, settings.manifest,
                        account))
      continue;
    platform::OutputFile outputfile;
    bool haveOutput = true;
    if (auto err = outputfile.create(outSystemPath)) {
      account.failure(Account::Step::Creating, outPath, *err);
      haveOutput = false;
    }

    platform::InputFile matfile;
    ReportingSink sink(outputfile, outPath, account);
    if (auto err = matfile.open(input.systemPath)) {
      account.failure(Account::Step::Opening, listfile, *err);
    } else {
      seeds->startFile(input.name);
      if (settings.manifest) settings.manifest->startFile(listfile);
      // Progress counts the file's own bytes, compressed ones for gzip.
      if (settings.progress) settings.progress->start(listfile, matfile.size());
      ProgressSource counted(matfile, settings.progress);
      SniffedInput sniffed(counted);
      const ReaderServices services{account.echo(), clock, *seeds, kernels, settings.manifest};
      MatrixReport report;
      std::int64_t invalidUnits = 0;
      std::uint64_t firstInvalidOffset = 0;
      // Reads the text of `raw` (UTF-16 decoded, CR line ends turned into
      // LF) and writes the rows to `rawOut` in the input's encoding.
      auto binText = [&](ByteSource& raw, ByteSink& rawOut, unsigned busyThreads) -> std::optional<IoError> {
        codec::TextInput text(raw);
        codec::TextOutput encoded(rawOut, text.encoding());
        OutputBuffer out(haveOutput ? &encoded : nullptr);
        report = rows.read(text, out, services, settings.blockSize, busyThreads);
        out.flush();
        invalidUnits = text.invalidUnits();
        firstInvalidOffset = text.firstInvalidOffset();
        return haveOutput && !out.error() ? encoded.finish() : std::nullopt;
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
      if (settings.progress) settings.progress->finish();
      if (report.readError) account.failure(Account::Step::Reading, listfile, *report.readError);
      if (report.shortLines > 0) account.shortLines(listfile, report.shortLines, report.firstShortLine);
      if (invalidUnits > 0) account.invalidUtf16(listfile, invalidUnits, firstInvalidOffset + 1);
    }
    matfile.close();

    if (!haveOutput) continue;
    // A failed write leaves the earlier output, if any, as it was.
    if (sink.failed()) {
      outputfile.discard();
      continue;
    }
    const std::optional<platform::FileStatus> existing = platform::fileStatusOf(outSystemPath);
    if (skipsForAnInput(existing, outPath, inputfiles, i, last, settings.manifest, account)) {
      outputfile.discard();
      continue;
    }
    if (auto err = outputfile.putInPlace(existing)) account.failure(Account::Step::Writing, outPath, *err);
  }
}

}  // namespace colbin
