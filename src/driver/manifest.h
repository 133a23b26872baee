// The bin manifest of a run (--manifest FILE): one tab-separated table with a
// row for every position of every bin drawn, naming the header's column at
// that position, so the next step of an analysis knows which columns went
// into which bin without reading the account.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binning/byte_io.h"
#include "binning/console.h"
#include "binning/io_error.h"
#include "binning/matrix_reader.h"
#include "driver/account.h"
#include "platform/files.h"

namespace colbin {

// A standard stream as a byte sink: the manifest written where the account's
// text goes, when the file it names is that stream. A failed write is the
// stream's first failure.
class ConsoleSink final : public ByteSink {
 public:
  explicit ConsoleSink(Console& console) : console_(console) {}
  std::optional<IoError> write(const char* data, std::size_t size) override {
    console_.write(std::string_view(data, size));
    std::string failure = console_.failure();
    if (failure.empty()) return std::nullopt;
    return IoError{"write", std::move(failure)};
  }

 private:
  Console& console_;
};

class Manifest final : public AccountRenderer {
 public:
  static constexpr std::string_view kHeaderLine = "file\tbin\tposition\tcolumn\n";

  // The manifest written to `file`, named `path` in messages; `id` is the
  // file's identity, so that the run never reads or overwrites it.
  Manifest(ByteSink& file, std::string path, std::optional<platform::FileId> id, Account& account)
      : file_(file), path_(std::move(path)), id_(id), account_(account) {}

  // Writes the header line. A failure here means the manifest could not be
  // made at all; it is the caller's to report.
  std::optional<IoError> writeHeader();

  const std::string& path() const { return path_; }
  // The manifest's file, so that the run never reads or overwrites it.
  const std::optional<platform::FileId>& id() const { return id_; }

  // Told the account's events: the bins of each input's header (HeaderRead)
  // are written as rows in one write: file (by its path as the account
  // lists it), bin, position and the header's field there, in the order
  // drawn (a tab, line feed, carriage return or backslash in the file or the
  // field escaped as \t, \n, \r, \\). The first failed write is reported
  // in the account; later rows are dropped.
  void render(const AccountEvent& event) override;
  // The rows of a HeaderRead, made on the thread of an input read ahead.
  Made makeAhead(const AccountEvent& event) const override;
  void renderMade(const AccountEvent& event, Made& made) override;
  // The rows of the bins of the input `listfile`, as render writes them.
  static std::string rowsFor(std::string_view listfile, std::string_view header, const BinTable& bin_indexmaps);
  // Writes rows made by rowsFor, as render does.
  void writeRows(const std::string& rows);

  // True once a write has failed.
  bool failed() const { return failed_; }

 private:
  ByteSink& file_;
  std::string path_;
  std::optional<platform::FileId> id_;
  Account& account_;
  bool failed_ = false;
};

// Creates the manifest's file at `path`, or empties it, and gives its
// identity (none for a device). A FIFO no process reads yet waits for its
// reader, `waitingForReader` told first.
Result<std::optional<platform::FileId>> createManifestFile(platform::DirectFile& file, const std::string& path,
                                                           const std::function<void()>& waitingForReader = {});

}  // namespace colbin
