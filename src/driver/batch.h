// The batch: list the directory, echo the list, then bin every input into its
// output file, reporting each failure in the account as it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "binning/bin_table.h"
#include "binning/clock.h"
#include "binning/line_reader.h"
#include "binning/parallel_rows.h"
#include "binning/simd/kernels.h"
#include "driver/account.h"
#include "driver/progress.h"
#include "driver/run_options.h"
#include "platform/files.h"

namespace colbin {

class Manifest;

struct BatchSettings {
  RunOptions run;                              // as the command line chose
  const simd::ScanKernels* kernels = nullptr;  // the set the run uses; the best one when null
  std::size_t blockSize = LineReader::kDefaultBlockSize;
  Manifest* manifest = nullptr;  // where the bins of every input go too, when given
  // The file at the report's name when the run started (--report), if any:
  // never read as an input, never replaced by an output.
  std::optional<platform::FileId> report;
  // Threads that write rows (1: the calling thread alone), and the input
  // each is handed at a time.
  unsigned threads = 1;
  std::size_t parallelBlockSize = ParallelRows::kDefaultBlockSize;
  ProgressLine* progress = nullptr;  // shows the reading of long files, when given
  // With more than one thread, regular files of at most this many bytes are
  // read several at once (each on one thread), ahead of their turn.
  std::uint64_t smallFile = ParallelRows::kDefaultBlockSize;
};

// Runs the batch over `dirPth`, writing everything it has to say to
// `account`; the account's status() tells how it went.
void runBatch(const std::string& dirPth, const BatchSettings& settings, Account& account, Clock& clock);

}  // namespace colbin
