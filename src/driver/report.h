// The report of a run (--report FILE): the account's events as JSON Lines,
// for a program (a workflow manager) to check a run without reading the
// account's text. One object per listed input, in list order, then one for
// the run; the schema is in the manual page, colbin(1). Written like an
// output: into a temporary file in the report's folder, renamed over the
// report's name once the run's last line is written, so that the name
// never holds a partial report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binning/io_error.h"
#include "driver/account.h"
#include "driver/options.h"
#include "platform/files.h"

namespace colbin {

// Appends `bytes` to `json` as a JSON string, quotes included. Valid UTF-8
// is written as it is but for the characters JSON escapes (", \ and the
// controls below U+0020); each byte that is not part of valid UTF-8 (a
// file name may hold any bytes) is written as the escape \udcXX of a lone
// low surrogate, XX the byte's value (80 to FF): what Python's
// "surrogateescape" reads file names as, so that os.fsencode gives the
// bytes back, and the line is valid JSON whatever the bytes.
void appendJsonString(std::string& json, std::string_view bytes);

// What the run's object says besides what the account's events tell.
struct ReportRun {
  std::string version;
  std::string kernels;      // the kernel set the run uses
  std::string compression;  // the gzip backend and its version, as --version names them
  Options options;          // as given; --manifest's rows hold the bins
};

class Report final : public AccountRenderer {
 public:
  // The report at `path` (as the user typed it); `atStart`, the file at its
  // name when the run starts (none when there is none). Its failures are
  // told to `account`.
  Report(std::string path, std::optional<platform::FileStatus> atStart, ReportRun run, Account& account)
      : path_(std::move(path)), atStart_(atStart), run_(std::move(run)), account_(account) {}

  const std::string& path() const { return path_; }

  // Makes the temporary file on the list (before any input is read, after
  // the listing, which must not find it), writes each input's object once
  // its turn ends and the run's at RunFinished.
  void render(const AccountEvent& event) override;
  // The bins of a HeaderRead as JSON, made on the thread of an input read
  // ahead.
  Made makeAhead(const AccountEvent& event) const override;
  void renderMade(const AccountEvent& event, Made& made) override;

  // Puts the report, complete, at its name. After a failed write (told
  // when it happened), or when the rename fails, the name is left as it
  // was. A file put at the name during the run (an output of the run whose
  // name is the report's) is not replaced either. Failures are told to the
  // account.
  void putAtName();

 private:
  struct InputEntry {
    std::string path;
    std::string output;
    std::optional<AccountSkip> skip;
    std::optional<HeaderFacts> header;
    std::string bins;      // the bins as JSON
    std::string notes;     // the notes' objects, separated by commas
    std::string failures;  // the failures' objects, separated by commas
  };

  // The bins of `header` as the report writes them.
  std::string binsJson(const event::HeaderRead& header) const;
  void open();
  void write(const std::string& line);
  void writeInput();
  void writeRun(int status);

  std::string path_;
  std::optional<platform::FileStatus> atStart_;
  ReportRun run_;
  Account& account_;
  platform::OutputFile file_;
  bool opened_ = false;
  std::optional<IoError> failed_;
  std::optional<InputEntry> input_;  // the input whose turn it is
  std::string runFailures_;          // failures of no input: the listing, the manifest's, the report's
  std::string runNotes_;
};

}  // namespace colbin
