#include "driver/manifest.h"

#include <algorithm>
#include <vector>

#include "binning/int_format.h"
#include "binning/line_fields.h"

namespace colbin {

namespace {

// Appends `field` as one field of a row: a tab, a line feed, a carriage
// return or a backslash in it (a file name may hold any of them) is written
// as \t, \n, \r or \\, so that every row stays one line of four fields.
void appendField(std::string& rows, std::string_view field) {
  constexpr std::string_view kSpecial = "\t\n\r\\";
  for (std::size_t at; (at = field.find_first_of(kSpecial)) != std::string_view::npos;) {
    rows.append(field.substr(0, at));
    rows += '\\';
    switch (field[at]) {
      case '\t':
        rows += 't';
        break;
      case '\n':
        rows += 'n';
        break;
      case '\r':
        rows += 'r';
        break;
      default:
        rows += '\\';
        break;
    }
    field.remove_prefix(at + 1);
  }
  rows.append(field);
}

}  // namespace

std::optional<IoError> Manifest::writeHeader() {
  std::optional<IoError> err = file_.write(kHeaderLine.data(), kHeaderLine.size());
  if (err) failed_ = true;
  return err;
}

void Manifest::render(const AccountEvent& event) {
  const auto* header = std::get_if<event::HeaderRead>(&event);
  if (header == nullptr || failed_) return;
  writeRows(rowsFor(header->path, header->header, *header->bins));
}

AccountRenderer::Made Manifest::makeAhead(const AccountEvent& event) const {
  const auto* header = std::get_if<event::HeaderRead>(&event);
  if (header == nullptr) return {};
  return {rowsFor(header->path, header->header, *header->bins)};
}

void Manifest::renderMade(const AccountEvent& /*event*/, Made& made) { writeRows(made[0]); }

std::string Manifest::rowsFor(std::string_view listfile, std::string_view header, const BinTable& bin_indexmaps) {
  // Every position any bin holds, sorted and once each, and the header's
  // field at each, taken in one scan of the header.
  std::vector<std::int64_t> positions;
  for (std::int64_t n = 1; n <= bin_indexmaps.binCount(); ++n) {
    const BinPositions& nums = bin_indexmaps.bin(n);
    positions.insert(positions.end(), nums.begin(), nums.end());
  }
  std::string rows;
  if (positions.empty()) return rows;
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<std::string_view> columns(positions.size());
  fieldsAt(header, positions, columns);

  char digits[kMaxInt64Chars];
  for (std::int64_t n = 1; n <= bin_indexmaps.binCount(); ++n) {
    for (const std::int64_t p : bin_indexmaps.bin(n)) {
      const auto at = std::lower_bound(positions.begin(), positions.end(), p) - positions.begin();
      appendField(rows, listfile);
      rows += '\t';
      rows.append(digits, formatInt64(n, digits));
      rows += '\t';
      rows.append(digits, formatInt64(p, digits));
      rows += '\t';
      appendField(rows, columns[static_cast<std::size_t>(at)]);
      rows += '\n';
    }
  }
  return rows;
}

void Manifest::writeRows(const std::string& rows) {
  if (failed_ || rows.empty()) return;
  if (std::optional<IoError> err = file_.write(rows.data(), rows.size())) {
    failed_ = true;
    account_.failure(Account::Step::Writing, path_, *err);
  }
}

Result<std::optional<platform::FileId>> createManifestFile(platform::DirectFile& file, const std::string& path,
                                                           const std::function<void()>& waitingForReader) {
  return file.open(path, waitingForReader);
}

}  // namespace colbin
