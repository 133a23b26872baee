#include "binning/matrix_reader.h"

#include <optional>
#include <string_view>
#include <vector>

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
}

MatrixReport readMatrix(ByteSource& matfile, OutputBuffer& outputfile, const ReaderServices& services,
                        std::size_t blockSize) {
  ParallelRows oneThread(1);
  return oneThread.read(matfile, outputfile, services, blockSize);
}

}  // namespace colbin
