#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages a task of colbin needs, only those that
# are missing. Each package is checked by a file or command it provides, so
# tools installed another way count as present.
#
#   scripts/install-deps.sh [--check] PROFILE...
#
# Profiles:
#   run    building and running colbin: cmake, g++, make, ISA-L, zlib, and
#          the HDF5 C library with pkg-config, which finds it
#   test   run's, plus GoogleTest (the package and its sources, which the
#          Windows build compiles), the MinGW-w64 cross compiler, wine and
#          zlib for Windows, what building ISA-L from Debian's source package
#          takes (nasm, dpkg-dev), gzip and igzip, clang 14 with its libFuzzer
#          runtime, clang-tidy 14, clang-format 14 and cppcheck
#   bench  run's, plus Google Benchmark, hyperfine, /usr/bin/time, igzip, gzip
#          and bgzip (tabix), which makes the BGZF workload
#   portable  building the portable program: cmake, g++, make, and nasm and
#          dpkg-dev, with which scripts/build-isal.sh builds ISA-L from
#          Debian's source package; gzip for its check
#
# As root, the packages are installed with apt-get; otherwise through sudo
# (without a prompt when sudo allows it, with one on a terminal). When
# neither can be done, the apt-get line to run is printed and the status is
# 1. With --check nothing is installed: missing packages are listed and the
# status is 1. apt-get update runs once, and only when something is missing.
set -euo pipefail

usage() {
  echo "usage: $0 [--check] {run|test|bench|portable}..." >&2
  exit 2
}

check_only=false
profiles=()
for arg in "$@"; do
  case $arg in
    --check) check_only=true ;;
    run | test | bench | portable) profiles+=("$arg") ;;
    *) usage ;;
  esac
done
[ ${#profiles[@]} -gt 0 ] || usage

have() { command -v "$1" >/dev/null 2>&1; }
# A header in one of the usual include folders.
have_header() {
  local dir
  for dir in /usr/include /usr/local/include; do
    [ -f "$dir/$1" ] && return 0
  done
  return 1
}

# Debian's serial HDF5 keeps its headers in a folder of their own.
have_hdf5() { have_header hdf5/serial/hdf5.h || have_header hdf5.h; }

missing=()
need() {  # need PACKAGE TEST...: PACKAGE is missing unless TEST succeeds
  local package=$1
  shift
  local p
  for p in "${missing[@]+"${missing[@]}"}"; do
    [ "$p" = "$package" ] && return 0
  done
  "$@" >/dev/null 2>&1 || missing+=("$package")
}

want_run() {
  need cmake have cmake
  need g++ have g++
  need make have make
  need libisal-dev have_header isa-l.h
  need zlib1g-dev have_header zlib.h
  need libhdf5-dev have_hdf5
  need pkg-config have pkg-config
}

want_test() {
  want_run
  need libgtest-dev have_header gtest/gtest.h
  # The Windows build: cross-compiled, GoogleTest built from its sources,
  # tests run under wine.
  need googletest test -f /usr/src/googletest/CMakeLists.txt
  need g++-mingw-w64-x86-64 have x86_64-w64-mingw32-g++
  need wine have wine
  need wine64 test -x /usr/lib/wine/wine64
  need libz-mingw-w64-dev test -f /usr/x86_64-w64-mingw32/include/zlib.h
  # ISA-L for the portable and Windows builds, from its source package.
  want_isal_source
  # Compressed outputs are checked with the usual tools.
  need gzip have gzip
  need isal have igzip
  # The fuzz smoke run (clang 14 and its libFuzzer runtime) and make lint.
  need clang-14 have clang++-14
  need libclang-rt-14-dev compgen -G '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a'
  need clang-tidy-14 have run-clang-tidy-14
  need clang-format-14 have clang-format-14
  need cppcheck have cppcheck
}

# What scripts/build-isal.sh needs beyond a C compiler and make: the
# assembler, and dpkg-source (with xz) to unpack the source package.
want_isal_source() {
  need nasm have nasm
  need dpkg-dev have dpkg-source
  need xz-utils have xz
}

want_portable() {
  need cmake have cmake
  need g++ have g++
  need make have make
  want_isal_source
  need gzip have gzip
}

want_bench() {
  want_run
  need libbenchmark-dev have_header benchmark/benchmark.h
  need hyperfine have hyperfine
  need time test -x /usr/bin/time
  need isal have igzip
  need gzip have gzip
  need tabix have bgzip
}

check_profiles() {
  missing=()
  local profile
  for profile in "${profiles[@]}"; do
    "want_$profile"
  done
}

check_profiles
[ ${#missing[@]} -eq 0 ] && exit 0

install_line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
cannot_install() {
  echo "colbin needs these packages, which are not installed: ${missing[*]}" >&2
  echo "$1; install them as root with:" >&2
  echo "  $install_line" >&2
  exit 1
}

$check_only && cannot_install "not installing them (--check)"
have apt-get || {
  echo "colbin needs these Debian/Ubuntu packages, which are not installed: ${missing[*]}" >&2
  echo "there is no apt-get here: install their equivalents with the system's package manager" >&2
  exit 1
}

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if have sudo && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
  elif have sudo && [ -t 0 ]; then
    as_root=(sudo)
  elif have sudo; then
    cannot_install "not root, and sudo needs a password but there is no terminal to ask for it"
  else
    cannot_install "not root, and there is no sudo"
  fi
fi

echo "installing: ${missing[*]}"
"${as_root[@]+"${as_root[@]}"}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]+"${as_root[@]}"}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"

# Whatever the packages' names, what matters is that the checks pass now.
installed=("${missing[@]}")
check_profiles
if [ ${#missing[@]} -gt 0 ]; then
  echo "installed ${installed[*]}, yet still missing: ${missing[*]}" >&2
  exit 1
fi
