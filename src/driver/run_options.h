// What the command line chooses for the batch loop. The parser writes it
// into Options::run and main hands it to runBatch whole, so an option the
// batch loop uses is its row in the table of options (driver/options.cpp),
// its field here, and its use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "binning/bin_table.h"
#include "driver/shard.h"

namespace colbin {

struct RunOptions {
  std::optional<std::uint64_t> seed;     // reproducible bins (--seed); the clock without it
  BinShape shape;                        // the bins of every input: --bins, --bin-size and --disjoint
  std::string layer;                     // the counts an .h5ad is binned from (--layer); empty: X
  std::optional<std::string> outputDir;  // where the outputs go (-o), as given; none: each beside its input
  Shard shard;                           // the inputs of the listing this run reads: all unless --shard
};

}  // namespace colbin
