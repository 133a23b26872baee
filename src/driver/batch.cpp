#include "driver/batch.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "binning/byte_io.h"
#include "binning/matrix_reader.h"
#include "binning/seeds.h"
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

// Whether the entry now at the output's name `outPath` is an input that must
// not be replaced yet; if so, says so in the account. `existing` is that
// entry's status, looked up by the caller (none when there is no entry).
bool skipsForAnInput(const std::optional<platform::FileStatus>& existing, const std::string& outPath,
                     const std::vector<Input>& inputfiles, std::size_t i, const LastReadAt& last, Account& account) {
  if (!existing) return false;
  const Input* unread = unreadInputIn(existing->id, inputfiles, i, last);
  if (unread == nullptr) return false;
  const Input& input = inputfiles[i];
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

  for (std::size_t i = 0; i < inputfiles.size(); ++i) {
    const Input& input = inputfiles[i];
    const std::string& listfile = input.path;
    const std::string outPath = outputPathFor(listfile);
    if (outPath == listfile) {
      account.skipped(listfile, "its name holds no \".txt\", so the output would overwrite it");
      continue;
    }

    // The output is compared with the inputs before anything is read, and
    // again just before it replaces the entry at its name, in case a file
    // was put there in between.
    if (skipsForAnInput(platform::fileStatusOf(outPath), outPath, inputfiles, i, last, account)) continue;
    platform::OutputFile outputfile;
    bool haveOutput = true;
    if (auto err = outputfile.create(outPath)) {
      account.failure(Account::Step::Creating, outPath, *err);
      haveOutput = false;
    }

    platform::InputFile matfile;
    ReportingSink sink(outputfile, outPath, account);
    if (auto err = matfile.open(listfile)) {
      account.failure(Account::Step::Opening, listfile, *err);
    } else {
      seeds->startFile(input.name);
      OutputBuffer out(haveOutput ? &sink : nullptr);
      const MatrixReport report =
          readMatrix(matfile, out, ReaderServices{account.echo(), clock, *seeds, kernels}, settings.blockSize);
      out.flush();
      if (report.readError) account.failure(Account::Step::Reading, listfile, *report.readError);
      if (report.shortLines > 0) account.shortLines(listfile, report.shortLines, report.firstShortLine);
    }
    matfile.close();

    if (!haveOutput) continue;
    // A failed write leaves the earlier output, if any, as it was.
    if (sink.failed()) {
      outputfile.discard();
      continue;
    }
    const std::optional<platform::FileStatus> existing = platform::fileStatusOf(outPath);
    if (skipsForAnInput(existing, outPath, inputfiles, i, last, account)) {
      outputfile.discard();
      continue;
    }
    if (auto err = outputfile.putInPlace(existing)) account.failure(Account::Step::Writing, outPath, *err);
  }
}

}  // namespace colbin
