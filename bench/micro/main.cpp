// The micro-benchmarks' entry point; each area registers its own in its file.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
