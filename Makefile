# The two commands of the README, and the benchmark.
#   make run [DIR=<directory>]   build the program (release) if needed and run it
#   make test                    build and run every test: release, asan, tsan,
#                                the portable program, the Windows build under
#                                wine where the tools are, and the same gzip
#                                bytes from all of them
#   make bench                   build and run the benchmarks
#   make portable                build/portable/colbin, one file for any x86-64
#                                Linux with glibc
#
# Each first installs the Debian/Ubuntu packages it needs that are missing,
# with scripts/install-deps.sh (profiles run, test and bench): as root, or
# through sudo, or else it prints the apt-get line to run and stops.
# INSTALL_DEPS=no leaves that step out.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE := build/release
EXAMPLE := build/example
WINDOWS := build/windows

INSTALL_DEPS ?= yes
install-deps = $(if $(filter no,$(INSTALL_DEPS)),,scripts/install-deps.sh $(1))

.PHONY: all release release-tests run test test-release test-asan test-tsan test-windows bench bench-build clean \
        deps-run deps-test deps-bench deps-portable portable test-portable test-same-gzip

all: release

deps-run:
	$(call install-deps,run)
deps-test:
	$(call install-deps,test)
deps-bench:
	$(call install-deps,bench)
deps-portable:
	$(call install-deps,portable)

# The release build. Built for running, it builds the program alone, whether
# GoogleTest is installed or not; built for the tests, it requires them, so a
# test run never builds no tests. The benchmark tools stay out, so that
# building and testing never need Google Benchmark; make bench switches them
# on.
RELEASE_CONFIGURE := cmake --preset release -DCOLBIN_BUILD_BENCH=OFF

release: deps-run
	$(RELEASE_CONFIGURE) -DCOLBIN_REQUIRE_TESTS=OFF
	cmake --build --preset release -j $(JOBS) --target colbin colbin_manual colbin_bash_completion

release-tests: deps-test
	$(RELEASE_CONFIGURE) -DCOLBIN_REQUIRE_TESTS=ON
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

test: deps-test test-release test-asan test-tsan test-portable test-windows test-same-gzip

test-release: release-tests
	ctest --preset release -j $(JOBS)

test-asan: deps-test
	cmake --preset asan -DCOLBIN_REQUIRE_TESTS=ON
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# ThreadSanitizer over the unit tests of the threads: the pool, the rows,
# the BGZF decoding and compression, the read-ahead, and a whole run of
# every kind of work within the thread budget (the preset's filter).
test-tsan: deps-test
	cmake --preset tsan -DCOLBIN_REQUIRE_TESTS=ON -DCOLBIN_BUILD_BENCH=OFF
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The portable program: ISA-L (built once in build/portable/isal from
# Debian's source package, scripts/build-isal.sh) and the C++ runtime linked
# in statically, so the one file runs on any x86-64 Linux whose glibc is as
# new as this machine's. Its check: ldd lists only the C library family, and
# it bins the examples as the release build does, gzip bytes included.
PORTABLE := build/portable

portable: deps-portable
	cmake --preset portable
	cmake --build --preset portable -j $(JOBS) --target colbin

test-portable: portable release
	scripts/check-portable.sh $(PORTABLE)/colbin $(RELEASE)/colbin

# The release, portable and Windows programs write the same gzip bytes for
# the same input and --seed (the Windows one under wine, left out with a
# note where the tools are missing, as for test-windows).
test-same-gzip: portable release deps-test
	$(if $(WINDOWS_MISSING),@echo "comparing without the Windows build: $(WINDOWS_MISSING) not found"; \
	  if [ "$(CI)" = true ]; then echo "CI must compare the Windows build"; exit 1; fi)
	$(if $(WINDOWS_MISSING),,cmake --preset windows -DCOLBIN_REQUIRE_TESTS=ON)
	$(if $(WINDOWS_MISSING),,cmake --build --preset windows -j $(JOBS) --target colbin)
	scripts/check-same-gzip.sh $(RELEASE)/colbin $(PORTABLE)/colbin $(if $(WINDOWS_MISSING),,$(WINDOWS)/colbin.exe)

# Micro-benchmarks of the kernels (medians of 5 repetitions), then the
# whole-program timings against wc -l, igzip and the reference build, ending
# with the table of targets, each met or not. Results go to
# build/bench-results/. BENCH_SCALE=small gives a quick smoke run.
bench: bench-build
	mkdir -p build/bench-results
	$(RELEASE)/colbin_micro --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	  --benchmark_out=build/bench-results/micro.json --benchmark_out_format=json
	bench/run_bench.sh

bench-build: deps-bench
	cmake --preset release -DCOLBIN_BUILD_BENCH=ON -DCOLBIN_REQUIRE_TESTS=OFF
	cmake --build --preset release -j $(JOBS) --target colbin colbin_micro colbin_reference gen_matrix gen_mtx

# The tests run under wine, in a prefix of their own inside the build folder
# (the preset sets WINEPREFIX); ctest readies it and starts wine's server
# once, before the first test. They need the MinGW-w64 cross compiler and
# wine (make test installs them); without them they are skipped, saying so,
# except with CI=true. The tools are looked for only once deps-test is done.
MINGW_CXX := x86_64-w64-mingw32-g++
WINDOWS_MISSING = $(strip \
  $(if $(shell command -v $(MINGW_CXX) 2>/dev/null),,$(MINGW_CXX)) \
  $(if $(shell command -v wine 2>/dev/null),,wine))

test-windows: deps-test
	$(if $(WINDOWS_MISSING),@echo "skipping the Windows tests: $(WINDOWS_MISSING) not found"; \
	  if [ "$(CI)" = true ]; then echo "CI must run the Windows tests"; exit 1; fi)
	$(if $(WINDOWS_MISSING),,cmake --preset windows -DCOLBIN_REQUIRE_TESTS=ON)
	$(if $(WINDOWS_MISSING),,cmake --build --preset windows -j $(JOBS))
	$(if $(WINDOWS_MISSING),,ctest --preset windows -j $(JOBS))

clean:
	rm -rf build

# Reliability checks beyond the two suites. Plain `make test` stays quick;
# with CI=true (as .ci/run sets it) it goes on, in this order, to the fuzz
# smoke run, the huge-input test and the static checks.
FUZZ_TIME ?= 60
.PHONY: test-fuzz

ifeq ($(CI),true)
test: test-fuzz
endif

# Builds the libFuzzer targets (preset fuzz, clang 14; another clang with
# COLBIN_CLANG=clang++-N in a fresh build folder) and runs each for FUZZ_TIME
# seconds from its seed corpus.
COLBIN_CLANG ?=
clang-choice = $(if $(COLBIN_CLANG),-DCOLBIN_CLANG=$(COLBIN_CLANG))
test-fuzz: deps-test
	cmake --preset fuzz $(clang-choice)
	cmake --build --preset fuzz -j $(JOBS)
	tests/fuzz/smoke.sh build/fuzz $(FUZZ_TIME)

# A matrix beyond 4 GiB (about 4.4 GB, written to the temporary folder and
# removed after), binned by the release build and checked row by row.
.PHONY: test-huge
ifeq ($(CI),true)
test: test-huge
endif
test-huge: release-tests
	COLBIN_HUGE_TEST=1 ctest --preset release -L huge --verbose

# Static checks over src/, tests/ and tools/, every warning an error: clang-tidy with
# the checks in .clang-tidy, then cppcheck. Both read the compile commands of
# the lint preset (configured, never built).
CLANG_TIDY_RUNNER ?= run-clang-tidy-14
CLANG_FORMAT ?= clang-format-14
.PHONY: lint
ifeq ($(CI),true)
test: lint
endif
lint: deps-test
	cmake --preset lint -DCOLBIN_REQUIRE_TESTS=ON $(clang-choice)
	$(CLANG_TIDY_RUNNER) -p build/lint -j $(JOBS) -quiet '$(CURDIR)/(src|tests|tools)/' > build/lint/clang-tidy.log 2>&1 \
	  || { grep -E -A6 '(warning|error):' build/lint/clang-tidy.log; echo "clang-tidy found problems"; exit 1; }
	@echo "clang-tidy: no findings"
	cppcheck --project=build/lint/compile_commands.json --std=c++20 --library=googletest \
	  --enable=warning,performance,portability --inline-suppr --suppress=missingIncludeSystem \
	  --error-exitcode=1 -j $(JOBS) --quiet --template='{file}:{line}: {severity}: {message} [{id}]'
	@echo "cppcheck: no findings"
	git ls-files 'src/*.cpp' 'src/*.h' 'src/*.inl' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' \
	  | xargs $(CLANG_FORMAT) --dry-run --Werror
	@echo "clang-format: no findings"
