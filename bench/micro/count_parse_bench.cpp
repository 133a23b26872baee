// Parsing count fields: colbin::parseCount on single typical fields, and on
// the fields of synthetic rows as they come.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench_inputs.h"
#include "binning/count_parse.h"

namespace {

void BM_ParseCount(benchmark::State& state, std::string field) {
  const char* p = field.data();
  const std::size_t n = field.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);  // the field may have changed: parse it again
    std::int64_t v = colbin::parseCount(p, n);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK_CAPTURE(BM_ParseCount, zero, std::string("0"));
BENCHMARK_CAPTURE(BM_ParseCount, one_digit, std::string("3"));
BENCHMARK_CAPTURE(BM_ParseCount, three_digits, std::string("127"));
BENCHMARK_CAPTURE(BM_ParseCount, negative, std::string("-42"));
BENCHMARK_CAPTURE(BM_ParseCount, nineteen_digits, std::string("9223372036854775807"));

// Every count field of synthetic rows, in order: the mix of zeros, small and
// large counts the data-line step meets.
void BM_ParseCountRowFields(benchmark::State& state) {
  const colbin_bench::MatrixLines m = colbin_bench::matrixLines(8, colbin_bench::kWideCols);
  std::vector<std::string_view> fields;
  std::size_t bytes = 0;
  for (const std::string_view line : m.dataLines) {
    std::string_view rest = line.substr(line.find('\t') + 1);
    for (;;) {
      const std::size_t tab = rest.find('\t');
      fields.push_back(rest.substr(0, tab));
      bytes += fields.back().size();
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
  }
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const std::string_view f : fields) sum += colbin::parseCount(f);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseCountRowFields);

}  // namespace
