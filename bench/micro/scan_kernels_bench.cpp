// The kernel sets side by side (scalar, SSE2, AVX2, AVX-512: whichever this
// CPU has): finding line ends, locating and parsing the needed fields of wide
// and narrow lines, and adding a count to many bins at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench_inputs.h"
#include "binning/simd/kernels.h"

namespace {

using colbin::simd::ScanKernels;

// The sorted distinct positions the bins of a drawn table use.
std::vector<std::int64_t> neededPositions(std::int64_t cols) {
  const colbin::BinTable table = colbin_bench::drawnBins(cols);
  std::vector<std::int64_t> positions;
  for (std::int64_t n = 1; n <= table.binCount(); ++n) {
    positions.insert(positions.end(), table.bin(n).begin(), table.bin(n).end());
  }
  // Different bins may draw the same column, and std::unique drops only neighbouring repeats, so
  // the sort has to come first. It also leaves the positions in ascending order, one entry per
  // column however many bins use it.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

void findNewlines(benchmark::State& state, const ScanKernels* kernels) {
  // Static, so the matrix is built once and shared by every kernel set and by the library's
  // repeated calls of this function.
  static const colbin_bench::MatrixLines m = colbin_bench::matrixLines(2000, colbin_bench::kNarrowCols);
  const char* const end = m.text.data() + m.text.size();
  std::int64_t lines = 0;
  for (auto _ : state) {
    // Each search starts one past the line feed just found. The count runs on over all iterations,
    // so it goes to SetItemsProcessed below without being multiplied by them.
    for (const char* p = m.text.data(); p < end; ++lines) p = kernels->findNewline(p, end) + 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.text.size()));
  state.SetItemsProcessed(lines);
}

void parseFields(benchmark::State& state, const ScanKernels* kernels, const colbin_bench::MatrixLines& m) {
  const std::vector<std::int64_t> positions = neededPositions(m.cols);
  std::vector<std::int64_t> values(positions.size());
  // Built before the timed loop, like the positions and the value slots, so only parseLine and the
  // stepping through lines are measured.
  const colbin::simd::FieldPicks picks(positions);
  std::size_t i = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::string_view line = m.dataLines[i];
    std::size_t found = 0;
    benchmark::DoNotOptimize(kernels->parseLine(line.data(), line.data() + line.size(), picks, values.data(), &found));
    // The line feed that matrixLines cut off is counted back in.
    bytes += static_cast<std::int64_t>(line.size()) + 1;
    if (++i == m.dataLines.size()) i = 0;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(positions.size()));  // fields
}

void parseWide(benchmark::State& state, const ScanKernels* kernels) {
  static const colbin_bench::MatrixLines m = colbin_bench::matrixLines(64, colbin_bench::kWideCols);
  parseFields(state, kernels, m);
}

void parseNarrow(benchmark::State& state, const ScanKernels* kernels) {
  static const colbin_bench::MatrixLines m = colbin_bench::matrixLines(4096, colbin_bench::kNarrowCols);
  parseFields(state, kernels, m);
}

void addToBins(benchmark::State& state, const ScanKernels* kernels) {
  constexpr std::size_t kLanes = 100;  // the default bins
  std::vector<std::uint64_t> sums(kLanes), masks(kLanes);
  // Every sixth lane from 0 on (0, 6, ... 96) is masked out: 17 of the 100 stay at zero and 83
  // take the value.
  for (std::size_t i = 0; i < masks.size(); ++i) masks[i] = i % 6 == 0 ? 0 : ~std::uint64_t{0};
  std::uint64_t value = 1;
  for (auto _ : state) {
    // The value changes each round, so the addend is no constant; the unsigned sums may wrap.
    kernels->addToBins(sums.data(), masks.data(), value++, kLanes);
    benchmark::DoNotOptimize(sums.data());
  }
}

// Registration happens while this constant is initialized, before main runs the benchmarks,
// because the list of kernel sets is known only at run time. The pointers are kept until then, so
// the sets must outlive this loop.
const bool kRegistered = [] {
  for (const ScanKernels* k : colbin::simd::availableScanKernels()) {
    const std::string name = k->name;
    benchmark::RegisterBenchmark(("BM_FindNewline/" + name).c_str(), findNewlines, k);
    benchmark::RegisterBenchmark(("BM_ParseLineWide/" + name).c_str(), parseWide, k);
    benchmark::RegisterBenchmark(("BM_ParseLineNarrow/" + name).c_str(), parseNarrow, k);
    benchmark::RegisterBenchmark(("BM_AddToBins/" + name).c_str(), addToBins, k);
  }
  return true;
}();

}  // namespace
