#include "binning/matrix_reader.h"

#include <optional>
#include <string_view>

#include "binning/bin_table.h"
#include "binning/int_format.h"
#include "binning/line_fields.h"
#include "binning/parallel_rows.h"

namespace colbin {

namespace {

void appendInt(std::string& text, std::int64_t value) {
  char digits[kMaxInt64Chars];
  text.append(digits, formatInt64(value, digits));
}

void appendInt(OutputBuffer& out, std::int64_t value) { out.commit(formatInt64(value, out.reserve(kMaxInt64Chars))); }

}  // namespace

void headerStep(std::string_view matfileRaw, BinTable& bin_indexmaps, OutputBuffer& outputfile,
                const ReaderServices& services) {
  // One pass over the line counts the fields and the non-empty ones; of the
  // fields themselves only the first, the label column's name, is kept, so
  // the header costs no memory beyond its line however many fields it has.
  std::int64_t fields = 0;
  std::int64_t cols = 0;
  std::string_view label;
  for (std::string_view rest = matfileRaw;;) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (fields == 0) label = field;
    ++fields;
    cols += field.empty() ? 0 : 1;
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }

  std::string echo;
  appendInt(echo, fields);
  echo += ' ';
  appendInt(echo, cols);
  echo += '\n';

  outputfile.append(label);
  outputfile.append('\t');
  for (std::int64_t n = 1; n <= kBinCount; ++n) {
    outputfile.append("bin");
    appendInt(outputfile, n);
    outputfile.append('\t');

    generateRandomNumber(1, cols - 1, kPositionsPerBin, services.seeds, n, bin_indexmaps.positionsToDraw(n));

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

MatrixReport readMatrix(ByteSource& matfile, OutputBuffer& outputfile, const ReaderServices& services,
                        std::size_t blockSize) {
  ParallelRows oneThread(1);
  return oneThread.read(matfile, outputfile, services, blockSize);
}

}  // namespace colbin
