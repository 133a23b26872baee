#include "binning/matrix_reader.h"

#include <optional>
#include <string_view>
#include <vector>

#include "binning/bin_sums.h"
#include "binning/bin_table.h"
#include "binning/int_format.h"
#include "binning/line_fields.h"

namespace colbin {

namespace {

void appendInt(std::string& text, std::int64_t value) {
  char digits[kMaxInt64Chars];
  text.append(digits, formatInt64(value, digits));
}

void appendInt(OutputBuffer& out, std::int64_t value) { out.commit(formatInt64(value, out.reserve(kMaxInt64Chars))); }

// The header step: counts the columns, writes the header row and draws the
// bins, echoing the counts and every bin's positions.
void headerStep(std::string_view matfileRaw, BinTable& bin_indexmaps, OutputBuffer& outputfile,
                const ReaderServices& services) {
  const std::vector<std::string_view> matlineblocks = splitFields(matfileRaw);
  std::int64_t cols = 0;
  for (const std::string_view field : matlineblocks) cols += field.empty() ? 0 : 1;

  std::string echo;
  appendInt(echo, static_cast<std::int64_t>(matlineblocks.size()));
  echo += ' ';
  appendInt(echo, cols);
  echo += '\n';

  outputfile.append(matlineblocks[0]);
  outputfile.append('\t');
  for (std::int64_t n = 1; n <= kBinCount; ++n) {
    outputfile.append("bin");
    appendInt(outputfile, n);
    outputfile.append('\t');

    bin_indexmaps.set(n, generateRandomNumber(1, cols - 1, kPositionsPerBin, services.seeds, n));

    appendInt(echo, n);
    echo += " [";
    const BinPositions& nums = bin_indexmaps.bin(n);
    for (std::size_t i = 0; i < nums.size(); ++i) {
      if (i > 0) echo += ' ';
      appendInt(echo, nums[i]);
    }
    echo += "]\n";
    services.clock.pauseNanosecond();
  }
  outputfile.append('\n');
  services.console.write(echo);
  if (services.binsListener) services.binsListener->binsDrawn(matfileRaw, bin_indexmaps);
}

}  // namespace

MatrixReport readMatrix(ByteSource& matfile, OutputBuffer& outputfile, const ReaderServices& services,
                        std::size_t blockSize) {
  MatrixReport report;
  std::int64_t flag = 0;
  BinTable bin_indexmaps;
  std::optional<BinSums> sums;  // made from the bin table once it is final
  LineReader matfileReader(matfile, services.kernels, blockSize);

  for (;;) {
    const LineReader::Line line = matfileReader.next();
    const std::string_view matfileRaw = seqTrim(line.text);
    if (!matfileRaw.empty()) {
      if (flag == 0) {
        headerStep(matfileRaw, bin_indexmaps, outputfile, services);
      } else {
        if (!sums) sums.emplace(bin_indexmaps, services.kernels);
        if (!sums->writeRow(matfileRaw, outputfile)) {
          if (report.shortLines == 0) report.firstShortLine = flag + 1;
          ++report.shortLines;
        }
      }
    }
    if (line.last) break;
    ++flag;
  }

  report.readError = matfileReader.error();
  return report;
}

}  // namespace colbin
