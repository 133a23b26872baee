// The matrix reader: reads one input matrix line by line, draws the bin table
// from its header line, and writes the output's header row and data rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "binning/bin_table.h"
#include "binning/byte_io.h"
#include "binning/clock.h"
#include "binning/console.h"
#include "binning/io_error.h"
#include "binning/line_reader.h"
#include "binning/seeds.h"
#include "binning/simd/kernels.h"

namespace colbin {

// Told the bins of a header once they are all drawn, with the header line
// (after seqTrim) they were drawn from; both are valid during the call only.
class BinsListener {
 public:
  virtual ~BinsListener() = default;
  virtual void binsDrawn(std::string_view header, const BinTable& bin_indexmaps) = 0;
};

// What the reader needs from outside: where the echoes go, the pause after
// each bin, the seeds of the bins (already told which file this is), the
// kernel set the run uses, and who else wants the bins (none when null).
struct ReaderServices {
  Console& console;
  Clock& clock;
  SeedSource& seeds;
  const simd::ScanKernels& kernels;
  BinsListener* binsListener = nullptr;
};

// How the reading of one input went.
struct MatrixReport {
  std::optional<IoError> readError;  // the failed read the input ended with
  std::int64_t shortLines = 0;       // data lines with too few fields for some bin
  std::int64_t firstShortLine = 0;   // 1-based line number of the first of them
};

// Reads `matfile` to its end, writing rows to `outputfile`. The header line's
// field count, `cols` and bins are printed to the console as they are drawn.
// On the calling thread alone; ParallelRows does the same on several.
MatrixReport readMatrix(ByteSource& matfile, OutputBuffer& outputfile, const ReaderServices& services,
                        std::size_t blockSize = LineReader::kDefaultBlockSize);

// The header step: counts the fields and `cols` of the stripped, non-blank
// header line `matfileRaw`, writes the output's header row and draws the bins
// into `bin_indexmaps`, echoing the counts and every bin's positions.
void headerStep(std::string_view matfileRaw, BinTable& bin_indexmaps, OutputBuffer& outputfile,
                const ReaderServices& services);

}  // namespace colbin
