# The two commands of the README, and the benchmark.
#   make run [DIR=<directory>]   build (release) if needed and run colbin
#   make test                    build and run every test: release, asan, and
#                                the Windows build under wine where the tools are
#   make bench                   build and run the benchmarks

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE := build/release
EXAMPLE := build/example
WINDOWS := build/windows

# The Windows tests need the MinGW-w64 cross compiler, wine, and GoogleTest's
# sources (the windows preset builds GoogleTest from them).
MINGW_CXX := x86_64-w64-mingw32-g++
GTEST_SRC := /usr/src/googletest
WINDOWS_MISSING := $(strip \
  $(if $(shell command -v $(MINGW_CXX) 2>/dev/null),,$(MINGW_CXX)) \
  $(if $(shell command -v wine 2>/dev/null),,wine) \
  $(if $(wildcard $(GTEST_SRC)/CMakeLists.txt),,$(GTEST_SRC)))

.PHONY: all release run test test-release test-asan test-windows clean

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

test: test-release test-asan test-windows

test-release: release
	ctest --preset release -j $(JOBS)

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The tests run under wine, in a prefix of their own inside the build folder
# (the preset sets WINEPREFIX); ctest readies it and starts wine's server
# once, before the first test.
test-windows:
ifeq ($(WINDOWS_MISSING),)
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows -j $(JOBS)
else
	@echo "skipping the Windows tests: $(WINDOWS_MISSING) not found"
	@if [ "$(CI)" = true ]; then echo "CI must run the Windows tests"; exit 1; fi
endif

clean:
	rm -rf build
