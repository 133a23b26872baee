# The two commands of the README, and the benchmark.
#   make run [DIR=<directory>]   build (release) if needed and run colbin
#   make test                    build and run every test
#   make bench                   build and run the benchmarks

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE := build/release
EXAMPLE := build/example

.PHONY: all release run test test-release test-asan bench bench-build clean

all: release

# The benchmark tools stay out of the plain release build, so that building
# and testing never need Google Benchmark; make bench switches them on.
release:
	cmake --preset release -DCOLBIN_BUILD_BENCH=OFF
	cmake --build --preset release -j $(JOBS)

# Without DIR, the bundled examples are copied into the build folder and
# binned there, so the repository itself is never written into.
run: release
ifeq ($(strip $(DIR)),)
	rm -rf $(EXAMPLE)
	cp -R examples $(EXAMPLE)
	$(RELEASE)/colbin $(EXAMPLE)
else
	$(RELEASE)/colbin "$(DIR)"
endif

test: test-release test-asan

test-release: release
	ctest --preset release -j $(JOBS)

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Micro-benchmarks of the kernels (medians of 5 repetitions), then the
# whole-program timings against wc -l and the reference build. Results go to
# build/bench-results/. BENCH_SCALE=small gives a quick smoke run.
bench: bench-build
	mkdir -p build/bench-results
	$(RELEASE)/colbin_micro --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	  --benchmark_out=build/bench-results/micro.json --benchmark_out_format=json
	bench/run_bench.sh

bench-build:
	cmake --preset release -DCOLBIN_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS) --target colbin colbin_micro colbin_reference gen_matrix

clean:
	rm -rf build
