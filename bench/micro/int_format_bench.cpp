// Formatting sums: colbin::formatInt64 on single values and on the bin sums
// of synthetic rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "bench_inputs.h"
#include "binning/count_parse.h"
#include "binning/int_format.h"

namespace {

// Times formatInt64 on one fixed value at a time, then on a list of sums prepared before the timed
// loop. DoNotOptimize on the input keeps a constant from being folded away, and ClobberMemory
// makes the compiler treat the written characters as read, so the stores stay. Buffers are set up
// once and overwritten on each pass.
void BM_FormatInt64(benchmark::State& state, std::int64_t value) {
  char out[colbin::kMaxInt64Chars];
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    char* end = colbin::formatInt64(value, out);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_FormatInt64, zero, std::int64_t{0});
BENCHMARK_CAPTURE(BM_FormatInt64, one_digit, std::int64_t{7});
BENCHMARK_CAPTURE(BM_FormatInt64, two_digits, std::int64_t{42});
BENCHMARK_CAPTURE(BM_FormatInt64, four_digits, std::int64_t{3187});
BENCHMARK_CAPTURE(BM_FormatInt64, int64_min, std::numeric_limits<std::int64_t>::min());

// Sums of ten consecutive counts of synthetic rows, the values a data row
// holds, written one after another into a row-sized buffer.
void BM_FormatInt64RowSums(benchmark::State& state) {
  const colbin_bench::MatrixLines m = colbin_bench::matrixLines(4, colbin_bench::kWideCols);
  std::vector<std::int64_t> sums;
  for (const std::string_view line : m.dataLines) {
    std::string_view rest = line.substr(line.find('\t') + 1);
    std::int64_t sum = 0;
    int k = 0;
    // The last field has no tab after it: find gives npos, substr takes the rest, and the loop
    // ends once it is added.
    for (std::size_t tab = 0; tab != std::string_view::npos;) {
      tab = rest.find('\t');
      sum += colbin::parseCount(rest.substr(0, tab));
      // A remainder under ten would be dropped. A row of 10,000 counts gives 1,000 sums, so four
      // rows give 4,000.
      if (++k == 10) {
        sums.push_back(sum);
        sum = 0;
        k = 0;
      }
      if (tab != std::string_view::npos) rest.remove_prefix(tab + 1);
    }
  }
  // Room for the longest number and a tab per sum, so the timed loop needs no bounds check.
  std::vector<char> out(sums.size() * (colbin::kMaxInt64Chars + 1));
  std::size_t written = 0;
  for (auto _ : state) {
    char* o = out.data();
    for (const std::int64_t s : sums) {
      o = colbin::formatInt64(s, o);
      *o++ = '\t';
    }
    written = static_cast<std::size_t>(o - out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sums.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written));
}
BENCHMARK(BM_FormatInt64RowSums);

}  // namespace
