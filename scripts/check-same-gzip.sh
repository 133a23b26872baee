#!/usr/bin/env bash
# Checks that the builds write the same gzip bytes:
#   scripts/check-same-gzip.sh RELEASE PORTABLE [WINDOWS]
# RELEASE and PORTABLE are Linux programs, WINDOWS a colbin.exe run under
# wine (in WINEPREFIX, by default the prefix of the windows preset's tests).
# Each bins the same folder with the same --seed, at -t 1 and -t 4: gzip
# inputs of a few sizes, the largest of them a matrix whose output is many
# BGZF pieces, and a plain one. Every output must be the same file, byte for
# byte, as the release build's at -t 1, and the accounts the same.
set -euo pipefail

[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 RELEASE PORTABLE [WINDOWS]" >&2; exit 2; }
release=$(realpath "$1")
portable=$(realpath "$2")
windows=${3:+$(realpath "$3")}
root=$(realpath "$(dirname "$0")/..")
examples=$root/examples
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}

failed=0
fail() {
  echo "check-same-gzip: $*" >&2
  failed=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data"
cp "$examples"/*.txt "$data/"
gzip -c "$examples/synthetic_200x40.txt" > "$data/small.txt.gz"
# A matrix of 30,000 rows and 60 columns, the same every time: its output
# is some 140 pieces of 65,280 bytes, compressed on several threads.
awk 'BEGIN {
  srand(7); line = "gene"; for (c = 1; c <= 60; c++) line = line "\tc" c; print line
  for (r = 1; r <= 30000; r++) {
    line = "g" r; for (c = 1; c <= 60; c++) line = line "\t" (rand() < 0.6 ? 0 : int(rand() * 300)); print line
  }
}' | gzip -1 > "$data/large.txt.gz"

runs=(release portable)
[ -z "$windows" ] || runs+=(windows)
for build in "${runs[@]}"; do
  for threads in 1 4; do
    out=$work/$build-$threads
    mkdir -p "$out"
    case $build in
      windows) (cd "$work" && wine "$windows" --seed 42 -t $threads -o "${out#"$work"/}" data > "$out.account") ;;
      *) (cd "$work" && "${!build}" --seed 42 -t $threads -o "${out#"$work"/}" data > "$out.account") ;;
    esac
  done
done

reference=$work/release-1
ls "$reference"/*.gz > /dev/null 2>&1 || fail "the release build wrote no gzip output"
for build in "${runs[@]}"; do
  for threads in 1 4; do
    out=$work/$build-$threads
    [ "$out" = "$reference" ] && continue
    # The accounts name the output folders as given, and Windows joins
    # paths with a backslash: the same but for those.
    cmp <(tr -d '\r' < "$out.account" | tr '\\' / | sed "s|$build-$threads|OUT|g") \
      <(sed 's|release-1|OUT|g' "$reference.account") \
      || fail "$build at -t $threads: the account differs from the release build's"
    diff -r -q "$reference" "$out" > /dev/null || fail "$build at -t $threads: the outputs differ from the release build's"
  done
done
for output in "$reference"/*.gz; do
  gzip -t "$output" || fail "gzip refuses $output"
done

[ $failed -eq 0 ] && echo "check-same-gzip: ${runs[*]} write the same gzip bytes ($(ls "$reference"/*.gz | wc -l) gzip outputs)"
exit $failed
