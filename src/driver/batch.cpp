#include "driver/batch.h"

#include <memory>
#include <vector>

#include "binning/byte_io.h"
#include "binning/matrix_reader.h"
#include "binning/seeds.h"
#include "driver/list_dir.h"
#include "driver/output_path.h"
#include "platform/files.h"

namespace colbin {

namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(platform::InputFile& file) : file_(file) {}
  ReadResult read(char* dst, std::size_t capacity) override {
    ReadResult r;
    switch (file_.read(dst, capacity, r.bytes, r.error)) {
      case platform::IoStatus::Ok: r.status = ReadResult::Status::Data; break;
      case platform::IoStatus::End: r.status = ReadResult::Status::End; break;
      case platform::IoStatus::Failed: r.status = ReadResult::Status::Failed; break;
    }
    return r;
  }

 private:
  platform::InputFile& file_;
};

// Writes to the output file and reports the first failure the moment it
// happens; later writes are not attempted.
class FileSink final : public ByteSink {
 public:
  FileSink(platform::OutputFile& file, const std::string& path, platform::Console& console)
      : file_(file), path_(path), console_(console) {}
  bool write(const char* data, std::size_t size) override {
    std::string description;
    if (file_.write(data, size, description)) return true;
    console_.write("写入文件错误 write " + path_ + ": " + description + "\n");
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  platform::OutputFile& file_;
  const std::string& path_;
  platform::Console& console_;
  bool failed_ = false;
};

std::string listEcho(const std::vector<std::string>& inputfiles) {
  std::string text = "[";
  for (std::size_t i = 0; i < inputfiles.size(); ++i) {
    if (i > 0) text += ' ';
    text += inputfiles[i];
  }
  text += "]\n";
  return text;
}

std::string shortLinesMessage(const std::string& listfile, const MatrixReport& report) {
  return listfile + ": " + std::to_string(report.shortLines) +
         (report.shortLines == 1 ? " data line had" : " data lines had") +
         " fewer fields than the bins need (first at line " + std::to_string(report.firstShortLine) +
         "); the missing fields were counted as 0\n";
}

// The input among `later` (the inputs not yet read) that the existing output
// `outPath` is, through a symbolic or hard link; nullptr when there is none.
// Creating that output would truncate the input before it is read. Only an
// output that is a link is looked into, so an ordinary run pays one status
// call per input.
const std::string* unreadInputAt(const std::string& outPath, std::vector<std::string>::const_iterator later,
                                 std::vector<std::string>::const_iterator end) {
  if (!platform::isLinked(outPath)) return nullptr;
  for (; later != end; ++later) {
    if (platform::sameFile(outPath, *later)) return &*later;
  }
  return nullptr;
}

}  // namespace

int runBatch(const std::string& dirPth, const BatchSettings& settings, platform::Console& console,
             platform::Clock& clock) {
  const DirList listed = ListDir(dirPth);
  if (listed.err) {
    console.write("Error happened in the file listing step!:" + *listed.err + "\n");
    return 1;
  }
  const std::vector<std::string>& inputfiles = listed.files;
  console.write(listEcho(inputfiles));

  bool anyFailure = false;
  ClockSeeds clockSeeds(clock);  // one for the whole run: no seed is used twice
  const std::size_t nameOffset = dirPth.size() + platform::PthSep.size();

  for (auto it = inputfiles.begin(); it != inputfiles.end(); ++it) {
    const std::string& listfile = *it;
    const std::string outPath = outputPathFor(listfile);
    if (outPath == listfile) {
      console.write("skipped " + listfile + ": its name holds no \".txt\", so the output would overwrite it\n");
      continue;
    }
    if (const std::string* unread = unreadInputAt(outPath, it + 1, inputfiles.end())) {
      console.write("skipped " + listfile + ": its output " + outPath + " is the same file as " + *unread +
                    ", an input not yet read, so writing it would overwrite that input\n");
      continue;
    }

    platform::OutputFile outputfile;
    std::string creatErr;
    const platform::CreateStatus created = outputfile.create(outPath, listfile, creatErr);
    if (created == platform::CreateStatus::SameAsInput) {
      console.write("skipped " + listfile + ": its output " + outPath +
                    " is the same file, so writing it would overwrite the input\n");
      continue;
    }
    const bool haveOutput = created == platform::CreateStatus::Created;
    if (!haveOutput) {
      console.write("创建文件错误 open " + outPath + ": " + creatErr + "\n");
      anyFailure = true;
    }

    platform::InputFile matfile;
    std::string openErr;
    FileSink sink(outputfile, outPath, console);
    if (!matfile.open(listfile, openErr)) {
      console.write("打开" + listfile + "错误");
      anyFailure = true;
    } else {
      std::unique_ptr<SeedSource> fixedSeeds;
      if (settings.seed) fixedSeeds = std::make_unique<FixedSeeds>(*settings.seed, listfile.substr(nameOffset));
      SeedSource& seeds = fixedSeeds ? *fixedSeeds : static_cast<SeedSource&>(clockSeeds);

      FileSource source(matfile);
      OutputBuffer out(haveOutput ? &sink : nullptr);
      const MatrixReport report = readMatrix(source, out, ReaderServices{console, clock, seeds}, settings.blockSize);
      out.flush();
      if (report.readFailed) {
        console.write("读取文件错误 read " + listfile + ": " + report.readError + "\n");
        anyFailure = true;
      }
      if (report.shortLines > 0) console.write(shortLinesMessage(listfile, report));
    }

    matfile.close();
    if (haveOutput) {
      std::string closeErr;
      if (!outputfile.close(closeErr) && !sink.failed()) {
        console.write("写入文件错误 close " + outPath + ": " + closeErr + "\n");
        anyFailure = true;
      }
      if (sink.failed()) anyFailure = true;
    }
  }
  return anyFailure ? 1 : 0;
}

}  // namespace colbin
