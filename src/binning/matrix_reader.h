// The matrix reader: reads one input matrix line by line, draws the bin table
// from its header line, and writes the output's header row and data rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "binning/byte_io.h"
#include "binning/line_reader.h"
#include "binning/seeds.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace colbin {

// What the reader needs from outside: where the account goes, the pause after
// each bin, and the seeds of the bins.
struct ReaderServices {
  platform::Console& console;
  platform::Clock& clock;
  SeedSource& seeds;
};

// How the reading of one input went.
struct MatrixReport {
  bool readFailed = false;        // the input ended with a failed read
  std::string readError;          // the system's description of that failure
  std::int64_t shortLines = 0;    // data lines with too few fields for some bin
  std::int64_t firstShortLine = 0;  // 1-based line number of the first of them
};

// Reads `matfile` to its end, writing rows to `outputfile`. The header line's
// field count, `cols` and bins are printed to the console as they are drawn.
MatrixReport readMatrix(ByteSource& matfile, OutputBuffer& outputfile, const ReaderServices& services,
                        std::size_t blockSize = LineReader::kDefaultBlockSize);

}  // namespace colbin
