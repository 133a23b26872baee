// The batch: list the directory, echo the list, then bin every input into its
// output file, reporting each failure on the console as it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "binning/line_reader.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace colbin {

struct BatchSettings {
  std::optional<std::uint64_t> seed;  // reproducible bins; the clock without it
  std::size_t blockSize = LineReader::kDefaultBlockSize;
};

// Runs the batch over `dirPth` and returns the exit status: 0 when nothing
// failed, 1 when a listing, creation, opening, read, write or close failure
// was reported.
int runBatch(const std::string& dirPth, const BatchSettings& settings, platform::Console& console,
             platform::Clock& clock);

}  // namespace colbin
