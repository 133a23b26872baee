// Reading lines: colbin::LineReader over a synthetic matrix in memory, from
// the first line to the last.
#include <benchmark/benchmark.h>

#include "bench_inputs.h"
#include "binning/line_reader.h"

namespace {

void readAll(benchmark::State& state, const std::string& text) {
  std::size_t lines = 0;
  for (auto _ : state) {
    colbin_bench::MemorySource source(text);
    colbin::LineReader reader(source, colbin::simd::bestScanKernels());
    lines = 0;
    for (;;) {
      const colbin::LineReader::Line line = reader.next();
      benchmark::DoNotOptimize(line.text.data());
      ++lines;
      if (line.last) break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
  state.counters["lines"] = static_cast<double>(lines);
}

// Both inputs are about 20 MB, more than a last-level cache holds, as files
// are.

// 1,000 lines of 10,000 counts.
void BM_LineReaderWide(benchmark::State& state) {
  static const std::string text = colbin_bench::syntheticMatrix({1000, colbin_bench::kWideCols, 7, false});
  readAll(state, text);
}
BENCHMARK(BM_LineReaderWide);

// 500,000 lines of 14 counts.
void BM_LineReaderNarrow(benchmark::State& state) {
  static const std::string text = colbin_bench::syntheticMatrix({500000, colbin_bench::kNarrowCols, 7, false});
  readAll(state, text);
}
BENCHMARK(BM_LineReaderNarrow);

}  // namespace
