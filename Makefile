# The two commands of the README, and the benchmark.
#   make run [DIR=<directory>]   build (release) if needed and run colbin
#   make test                    build and run every test
#   make bench                   build and run the benchmarks

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE := build/release
EXAMPLE := build/example

.PHONY: all release run test test-release test-asan clean

all: release

release:
	cmake --preset release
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

# Builds the libFuzzer targets (preset fuzz, clang 14) and runs each for
# FUZZ_TIME seconds from its seed corpus.
test-fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	tests/fuzz/smoke.sh build/fuzz $(FUZZ_TIME)

# A matrix beyond 4 GiB (about 4.4 GB, written to the temporary folder and
# removed after), binned by the release build and checked row by row.
.PHONY: test-huge
ifeq ($(CI),true)
test: test-huge
endif
test-huge: release
	COLBIN_HUGE_TEST=1 ctest --preset release -L huge --verbose

# Static checks over src/ and tests/, every warning an error: clang-tidy with
# the checks in .clang-tidy, then cppcheck. Both read the compile commands of
# the lint preset (configured, never built).
CLANG_TIDY_RUNNER ?= run-clang-tidy-14
.PHONY: lint
ifeq ($(CI),true)
test: lint
endif
lint:
	cmake --preset lint
	$(CLANG_TIDY_RUNNER) -p build/lint -j $(JOBS) -quiet '$(CURDIR)/(src|tests)/' > build/lint/clang-tidy.log 2>&1 \
	  || { grep -E -A6 '(warning|error):' build/lint/clang-tidy.log; echo "clang-tidy found problems"; exit 1; }
	@echo "clang-tidy: no findings"
	cppcheck --project=build/lint/compile_commands.json --std=c++20 --library=googletest \
	  --enable=warning,performance,portability --inline-suppr --suppress=missingIncludeSystem \
	  --error-exitcode=1 -j $(JOBS) --quiet --template='{file}:{line}: {severity}: {message} [{id}]'
	@echo "cppcheck: no findings"
