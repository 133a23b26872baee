#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, from its
# committed seed corpus, and fails on the first crash, sanitizer report or
# failed check. The committed corpus is only read: new inputs go to
# BUILD/corpus/TARGET, crash inputs to BUILD/artifacts.
#
# The mutations follow FUZZ_SEED (1 unless set), so that the same code gives
# the same smoke run and a failure can be run again; FUZZ_SEED=0 lets
# libFuzzer draw one, for a longer search than the smoke run's.
#
#   tests/fuzz/smoke.sh BUILD SECONDS
set -euo pipefail
build=$1
seconds=$2
seed=${FUZZ_SEED:-1}
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t targets < <(sed -n 's/^COLBIN_FUZZ_TARGET(\([a-z0-9_]*\),.*/\1/p' "$here/targets.def")

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  log="$build/fuzz_$t.log"
  status=0
  # -timeout: an input that takes this long counts as a hang, a failure.
  "$build/fuzz_$t" -max_total_time="$seconds" -seed="$seed" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$here/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if [ "$status" -ne 0 ]; then
    echo "fuzz_$t FAILED (exit $status) after ${runs:-?} runs; the end of $log:"
    tail -n 60 "$log"
    ls -1 "$build/artifacts/$t-"* 2>/dev/null | sed 's/^/failing input: /'
    exit 1
  fi
  echo "fuzz_$t: ${runs:-?} runs in ${seconds} s (seed $seed), ${cov:-cov: ?} edges, no failure"
done
