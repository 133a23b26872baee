// The whole data-line step: colbin::BinSums::writeRows on synthetic data
// lines, one at a time, with a bin table drawn as colbin draws it, into an
// output buffer that drops what it is handed.
#include <benchmark/benchmark.h>

#include "bench_inputs.h"
#include "binning/bin_sums.h"

namespace {

void writeRows(benchmark::State& state, const colbin_bench::MatrixLines& m) {
  const colbin::BinTable table = colbin_bench::drawnBins(m.cols);
  colbin::BinSums sums(table, colbin::simd::bestScanKernels());
  colbin::OutputBuffer out(nullptr);
  colbin::RowTally tally;
  std::size_t i = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::string_view line = m.dataLines[i];
    sums.writeRows(line, out, tally);
    benchmark::DoNotOptimize(tally);
    bytes += static_cast<std::int64_t>(line.size()) + 1;
    if (++i == m.dataLines.size()) i = 0;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());  // rows
}

// Lines of 10,000 counts: 100 bins touch at most 1,000 of the fields.
void BM_WriteRowWide(benchmark::State& state) {
  static const colbin_bench::MatrixLines m = colbin_bench::matrixLines(64, colbin_bench::kWideCols);
  writeRows(state, m);
}
BENCHMARK(BM_WriteRowWide);

// Lines of 14 counts: every field but the last is in some bin, and the output
// row is longer than the line.
void BM_WriteRowNarrow(benchmark::State& state) {
  static const colbin_bench::MatrixLines m = colbin_bench::matrixLines(4096, colbin_bench::kNarrowCols);
  writeRows(state, m);
}
BENCHMARK(BM_WriteRowNarrow);

}  // namespace
