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
#include "driver/list_dir.h"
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

// The input not yet read (after position `i`) that the open output `out` is,
// through a link or another spelling of its name; else the input at `i`
// itself when the output is that file; else none. Writing the output would
// truncate that input before it is read.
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

// Opens the output of `inputfiles[i]` at `outPath`, empty and ready for its
// rows; or tells the account why the input is skipped or has no output.
enum class Opened { Ready, Skip, Failed };

Opened openOutput(platform::OutputFile& outputfile, const std::string& outPath, const std::vector<Input>& inputfiles,
                  std::size_t i, const LastReadAt& last, Account& account) {
  const Input& input = inputfiles[i];
  if (auto err = outputfile.open(outPath)) {
    account.failure(Account::Step::Creating, outPath, *err);
    return Opened::Failed;
  }
  // The comparison comes after opening and before truncating, so a file
  // swapped in at the output's name in between is still caught.
  const Result<platform::FileId> out = outputfile.id();
  if (!out.ok()) {
    account.failure(Account::Step::Creating, outPath, *out.error);
    return Opened::Failed;
  }
  if (const Input* unread = unreadInputIn(out.value, inputfiles, i, last)) {
    if (unread == &input) {
      account.skipped(input.path,
                      "its output " + outPath + " is the same file, so writing it would overwrite the input");
    } else {
      account.skipped(input.path, "its output " + outPath + " is the same file as " + unread->path +
                                      ", an input not yet read, so writing it would overwrite that input");
    }
    return Opened::Skip;
  }
  if (auto err = outputfile.truncate()) {
    account.failure(Account::Step::Creating, outPath, *err);
    return Opened::Failed;
  }
  return Opened::Ready;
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

  for (std::size_t i = 0; i < inputfiles.size(); ++i) {
    const Input& input = inputfiles[i];
    const std::string& listfile = input.path;
    const std::string outPath = outputPathFor(listfile);
    if (outPath == listfile) {
      account.skipped(listfile, "its name holds no \".txt\", so the output would overwrite it");
      continue;
    }

    platform::OutputFile outputfile;
    const Opened opened = openOutput(outputfile, outPath, inputfiles, i, last, account);
    if (opened == Opened::Skip) continue;
    const bool haveOutput = opened == Opened::Ready;

    platform::InputFile matfile;
    ReportingSink sink(outputfile, outPath, account);
    if (auto err = matfile.open(listfile)) {
      account.failure(Account::Step::Opening, listfile, *err);
    } else {
      seeds->startFile(input.name);
      // Progress counts the file's own bytes, compressed ones for gzip.
      if (settings.progress) settings.progress->start(listfile, matfile.size());
      ProgressSource counted(matfile, settings.progress);
      SniffedInput sniffed(counted);
      const ReaderServices services{account.echo(), clock, *seeds, kernels};
      MatrixReport report;
      if (sniffed.gzip()) {
        // A gzip input is decompressed on a thread of its own, ahead of the
        // reader, and its output is written gzip-compressed too.
        codec::GzipSource inflated(sniffed);
        codec::ReadAheadSource ahead(inflated);
        codec::GzipSink deflated(sink);
        OutputBuffer out(haveOutput ? &deflated : nullptr);
        report = rows.read(ahead, out, services, settings.blockSize);
        out.flush();
        // The member is completed even after a read failure, so the rows
        // before it make a valid gzip file.
        const std::optional<IoError> finished = haveOutput ? deflated.finish() : std::nullopt;
        if (finished && !sink.failed()) account.failure(Account::Step::Writing, outPath, *finished);
      } else {
        OutputBuffer out(haveOutput ? &sink : nullptr);
        report = rows.read(sniffed, out, services, settings.blockSize);
        out.flush();
      }
      if (settings.progress) settings.progress->finish();
      if (report.readError) account.failure(Account::Step::Reading, listfile, *report.readError);
      if (report.shortLines > 0) account.shortLines(listfile, report.shortLines, report.firstShortLine);
    }

    matfile.close();
    if (haveOutput) {
      // After a failed write, a failed close adds nothing the user must read.
      const std::optional<IoError> closed = outputfile.close();
      if (closed && !sink.failed()) account.failure(Account::Step::Writing, outPath, *closed);
    }
  }
}

}  // namespace colbin
