#!/usr/bin/env bash
# The bash completion of colbin, function by function as bash calls it:
# options, directories for DIR (after "--" too) and for -o, files for
# --manifest in both spellings, nothing for a seed or a shard, thread counts
# for -t.
#   completion_test.sh COMPLETION_FILE
set -u
# shellcheck source=/dev/null
source "$1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir "data dir" dx -- -odd
touch bins.tsv dfile

# The candidates for the last word of a command line, sorted, one line.
candidates() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  _colbin
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|' -
}

failed=0
expect() {
  local want=$1
  shift
  local got
  got=$(candidates "$@")
  if [ "$got" != "$want" ]; then
    echo "$*: got '$got', expected '$want'"
    failed=1
  fi
}

expect "--manifest" colbin --man
expect "--no-progress" colbin --no
expect "--progress" colbin --pro
expect "-h" colbin -h
expect "--threads" colbin --thr
expect "--output-dir" colbin --out
expect "--shard" colbin --sh
expect "--bin-size|--bins" colbin --bin
expect "--disjoint" colbin --dis
expect "" colbin --bins ""
expect "data dir|dx" colbin -o d
expect "data dir|dx" colbin --output-dir d
expect "data dir|dx" colbin --output-dir = d
expect "" colbin --shard ""
expect "data dir|dfile|dx" colbin d --manifest d   # any file, not only directories
expect "data dir|dx" colbin d
expect "data dir|dx" colbin --seed 5 d
expect "bins.tsv" colbin --manifest b
expect "bins.tsv" colbin --manifest = b
expect "" colbin --seed ""
expect "-odd" colbin -- -
# Thread counts: powers of two below the processors, then their number, each
# once.
nproc() { echo "$processors"; }
for case in "1:1" "2:1|2" "8:1|2|4|8" "12:1|12|2|4|8"; do
  processors=${case%%:*}
  expect "${case#*:}" colbin -t ""
  expect "${case#*:}" colbin --threads = ""
done
processors=12
expect "1|12" colbin -t 1
expect "-odd" colbin --seed 1 -- -
exit $failed
