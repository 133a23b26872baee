#!/usr/bin/env bash
# Times colbin on synthetic workloads, in one run, against two yardsticks:
#   wc -l      reads the same input once and does nothing else: the floor a
#              program that must read all of its input cannot go below;
#   reference  colbin_reference, the straightforward implementation.
# The gzip workloads (wide_gz, narrow_gz: the wide and narrow matrices
# compressed with gzip -6) are timed against decompressing the same file with
# igzip -dc and gzip -dc instead, the floor of any program that must read it;
# colbin reads matrix.txt.gz and writes matrix.bin.txt.gz.
# Every command is timed with hyperfine (medians of several runs, each from a
# clean directory), peak memory is taken with /usr/bin/time, and a table is
# printed at the end and kept with the raw results in build/bench-results/.
#
# Settings, all from the environment:
#   BENCH_SCALE=full|small     workload sizes; small is a quick smoke run
#   BENCH_RUNS=N               timed runs per command (default 5; 3 when small)
#   BENCH_SEED=S               the --seed colbin and the reference run with (42)
#   BENCH_WORKLOADS="a b"      only these of: wide very_wide narrow many_small
#                              wide_gz narrow_gz
#   BENCH_<WORKLOAD>_ROWS, _COLS, and BENCH_MANY_SMALL_FILES
#                              override a shape, e.g. BENCH_WIDE_ROWS=5000
#   BENCH_JOBS=N               build parallelism (default: the processor count)
#
# Generated data goes to build/bench-data/ (about 1 GB at full scale, and up
# to 1 GB more for a moment while the narrow outputs are compared) and is
# reused while its shape stays the same.
set -euo pipefail

cd "$(dirname "$0")/.."

die() { echo "run_bench.sh: $*" >&2; exit 1; }

command -v hyperfine >/dev/null || die "needs hyperfine (Debian/Ubuntu: apt-get install hyperfine)"
[ -x /usr/bin/time ] || die "needs /usr/bin/time (Debian/Ubuntu: apt-get install time)"
command -v cmake >/dev/null || die "needs cmake"

SCALE=${BENCH_SCALE:-full}
SEED=${BENCH_SEED:-42}
JOBS=${BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}
WORKLOADS=${BENCH_WORKLOADS:-wide very_wide narrow many_small wide_gz narrow_gz}
case " $WORKLOADS " in
  *_gz*)
    command -v igzip >/dev/null || die "the gzip workloads need igzip (Debian/Ubuntu: apt-get install isal)"
    command -v gzip >/dev/null || die "the gzip workloads need gzip"
    ;;
esac

case "$SCALE" in
  full)
    RUNS=${BENCH_RUNS:-5}
    wide=(20000 10000 1); very_wide=(1000 200000 1); narrow=(2000000 14 1); many_small=(20 50 1000)
    ;;
  small)
    RUNS=${BENCH_RUNS:-3}
    wide=(2000 1000 1); very_wide=(100 20000 1); narrow=(200000 14 1); many_small=(20 50 100)
    ;;
  *) die "BENCH_SCALE is full or small, not '$SCALE'" ;;
esac
wide=("${BENCH_WIDE_ROWS:-${wide[0]}}" "${BENCH_WIDE_COLS:-${wide[1]}}" 1)
very_wide=("${BENCH_VERY_WIDE_ROWS:-${very_wide[0]}}" "${BENCH_VERY_WIDE_COLS:-${very_wide[1]}}" 1)
narrow=("${BENCH_NARROW_ROWS:-${narrow[0]}}" "${BENCH_NARROW_COLS:-${narrow[1]}}" 1)
many_small=("${BENCH_MANY_SMALL_ROWS:-${many_small[0]}}" "${BENCH_MANY_SMALL_COLS:-${many_small[1]}}"
            "${BENCH_MANY_SMALL_FILES:-${many_small[2]}}")
# The gzip workloads: the same matrices as wide and narrow.
wide_gz=("${wide[@]}")
narrow_gz=("${narrow[@]}")

# Paths stay relative to the repository: they show up in the commands and
# the account, and must not depend on where it is checked out.
BUILD=build/release
COLBIN=$BUILD/colbin
REFERENCE=$BUILD/colbin_reference
GEN=$BUILD/gen_matrix
DATA=build/bench-data
RESULTS=build/bench-results/$(date +%Y%m%d-%H%M%S)

echo "== building (release, with the benchmark tools)"
cmake --preset release -DCOLBIN_BUILD_BENCH=ON >/dev/null
cmake --build --preset release -j "$JOBS" --target colbin colbin_reference gen_matrix >/dev/null

mkdir -p "$DATA" "$RESULTS"
ln -sfn "${RESULTS##*/}" build/bench-results/latest

# Removes the outputs a run leaves beside the inputs, so that the next run
# reads only the inputs (colbin reads every file of the directory).
clean_outputs() { rm -f "$1"/*.bin.txt "$1"/*.bin.txt.gz; }

# Generates workload $1 with shape rows $2, cols $3, files $4 unless the same
# shape is already there. Every workload has a directory of its own holding
# nothing but its inputs.
generate() {
  local name=$1 rows=$2 cols=$3 files=$4
  local dir=$DATA/$name
  local stamp
  stamp="$("$GEN" --version) rows=$rows cols=$cols files=$files seed=$(seed_of "$name")"
  if [ -f "$dir/shape" ] && [ "$(cat "$dir/shape")" = "$stamp" ]; then
    clean_outputs "$dir/in"
    echo "== $name: reusing $dir ($stamp)"
    return
  fi
  echo "== $name: generating $files file(s) of $rows rows x $cols counts"
  rm -rf "$dir"
  mkdir -p "$dir/in"
  if [ "$files" -eq 1 ]; then
    "$GEN" --rows "$rows" --cols "$cols" --seed "$(seed_of "$name")" --out "$dir/in/matrix.txt"
  else
    local i base
    base=$(seed_of "$name")
    for ((i = 0; i < files; i++)); do
      "$GEN" --rows "$rows" --cols "$cols" --seed $((base + i)) --out "$(printf '%s/in/m%04d.txt' "$dir" "$i")"
    done
  fi
  echo "$stamp" >"$dir/shape"  # written last: a half-made workload has none
}

# Makes gzip workload $1 from plain workload $2 (generated first when needed):
# its in/ holds matrix.txt.gz, the plain matrix compressed with gzip -6; its
# plain/in/ holds the same matrix uncompressed under the same name (a link
# when it can be), which the reference reads for the correctness check.
generate_gz() {
  local name=$1 base=$2
  local dir=$DATA/$name
  declare -n base_shape=$base
  generate "$base" "${base_shape[0]}" "${base_shape[1]}" "${base_shape[2]}"
  unset -n base_shape
  local stamp
  stamp="$(cat "$DATA/$base/shape") gzip -6"
  if [ -f "$dir/shape" ] && [ "$(cat "$dir/shape")" = "$stamp" ]; then
    clean_outputs "$dir/in"
    clean_outputs "$dir/plain/in"
    echo "== $name: reusing $dir"
    return
  fi
  echo "== $name: compressing the $base matrix with gzip -6"
  rm -rf "$dir"
  mkdir -p "$dir/in" "$dir/plain/in"
  gzip -6 -n -c "$DATA/$base/in/matrix.txt" >"$dir/in/matrix.txt.gz"
  ln "$DATA/$base/in/matrix.txt" "$dir/plain/in/matrix.txt.gz" 2>/dev/null ||
    cp "$DATA/$base/in/matrix.txt" "$dir/plain/in/matrix.txt.gz"
  echo "$stamp" >"$dir/shape"
}

# Runs colbin on gzip workload $1 and the reference on its plain twin, both
# from the workload's folder so the accounts name the same paths, and
# requires the same account, an output gzip -t accepts, and the same bytes
# once it is decompressed.
check_identical_gz() {
  local name=$1
  local dir=$DATA/$name
  local keep=$DATA/check-$name
  rm -rf "$keep"
  mkdir -p "$keep"
  clean_outputs "$dir/in"
  clean_outputs "$dir/plain/in"
  (cd "$dir" && "$OLDPWD/$COLBIN" --seed "$SEED" in) >"$keep/colbin.account"
  (cd "$dir/plain" && "$OLDPWD/$REFERENCE" --seed "$SEED" in) >"$keep/reference.account"
  cmp -s "$keep/colbin.account" "$keep/reference.account" ||
    die "$name: the reference's account differs from colbin's (see $keep)"
  local out=$dir/in/matrix.bin.txt.gz
  [ -f "$out" ] || die "$name: colbin wrote no $out"
  gzip -t "$out" || die "$name: colbin's output $out is not a valid gzip file"
  gzip -dc "$out" | cmp -s - "$dir/plain/in/matrix.bin.txt.gz" ||
    die "$name: colbin's output, decompressed, differs from the reference's (see $dir)"
  rm -rf "$keep"
  clean_outputs "$dir/in"
  clean_outputs "$dir/plain/in"
  echo 1
}

# The generator's seed of each workload; the files of a many-file workload
# take this seed, the next, and so on.
seed_of() {
  case "$1" in wide) echo 1 ;; very_wide) echo 2 ;; narrow) echo 3 ;; *) echo 1000 ;; esac
}

# Runs colbin and the reference once each on $1 and requires the same
# account and byte-identical output files.
check_identical() {
  local dir=$1 name=$2
  local keep=$DATA/check-$name
  rm -rf "$keep"
  mkdir -p "$keep"
  clean_outputs "$dir"
  "$COLBIN" --seed "$SEED" "$dir" >"$keep/colbin.account"
  mv "$dir"/*.bin.txt "$keep/"
  "$REFERENCE" --seed "$SEED" "$dir" >"$keep/reference.account"
  cmp -s "$keep/colbin.account" "$keep/reference.account" ||
    die "$name: the reference's account differs from colbin's (see $keep)"
  local n=0 f
  for f in "$keep"/*.bin.txt; do
    cmp -s "$f" "$dir/${f##*/}" || die "$name: ${f##*/} differs between colbin and the reference (see $keep)"
    n=$((n + 1))
  done
  local made
  made=$(find "$dir" -maxdepth 1 -name '*.bin.txt' | wc -l)
  [ "$made" -eq "$n" ] || die "$name: colbin wrote $n outputs, the reference $made"
  rm -rf "$keep"
  clean_outputs "$dir"
  echo "$n"
}

# Peak resident set of one run of a command on a clean directory, in KiB.
peak_kib() {
  local dir=$1
  shift
  clean_outputs "$dir"
  /usr/bin/time -f %M -o "$RESULTS/peak.tmp" "$@" >/dev/null
  clean_outputs "$dir"
  tail -n 1 "$RESULTS/peak.tmp"
  rm -f "$RESULTS/peak.tmp"
}

median_of() { awk -F, -v cmd="$2" '$1 == cmd { print $4 }' "$1"; }

rows_file=$RESULTS/rows.tsv
gz_rows_file=$RESULTS/gz_rows.tsv
: >"$rows_file"
: >"$gz_rows_file"

for name in $WORKLOADS; do
  case "$name" in
    wide | very_wide | narrow | many_small) ;;
    wide_gz | narrow_gz)
      generate_gz "$name" "${name%_gz}"
      dir=$DATA/$name/in
      file=$dir/matrix.txt.gz
      compressed=$(wc -c <"$file")
      plain=$(wc -c <"$DATA/$name/plain/in/matrix.txt.gz")
      gzip -dc "$file" >/dev/null  # warms the page cache

      echo "== $name: comparing colbin's output with the reference's"
      check_identical_gz "$name" >/dev/null
      echo "   the account is identical; the output passes gzip -t and decompresses to the reference's"

      echo "== $name: timing ($RUNS runs each after 1 warm-up)"
      hyperfine -N --style basic --warmup 1 --runs "$RUNS" \
        --prepare "sh -c 'rm -f $dir/*.bin.txt.gz'" \
        --export-json "$RESULTS/$name.json" --export-csv "$RESULTS/$name.csv" \
        -n igzip "igzip -dc $file" \
        -n gzip "gzip -dc $file" \
        -n colbin "$COLBIN --seed $SEED $dir"

      colbin_kib=$(peak_kib "$dir" "$COLBIN" --seed "$SEED" "$dir")
      declare -n shape=$name
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${shape[0]}x${shape[1]}" "$compressed" "$plain" \
        "$(median_of "$RESULTS/$name.csv" igzip)" "$(median_of "$RESULTS/$name.csv" gzip)" \
        "$(median_of "$RESULTS/$name.csv" colbin)" "$colbin_kib" >>"$gz_rows_file"
      unset -n shape
      continue
      ;;
    *) die "unknown workload '$name' (wide very_wide narrow many_small wide_gz narrow_gz)" ;;
  esac
  declare -n shape=$name
  generate "$name" "${shape[0]}" "${shape[1]}" "${shape[2]}"
  dir=$DATA/$name/in

  # Reading everything once both measures it and warms the page cache.
  bytes=$(cat "$dir"/*.txt | wc -c)
  files=$(find "$dir" -maxdepth 1 -type f | wc -l)

  echo "== $name: comparing colbin's outputs with the reference's"
  same=$(check_identical "$dir" "$name")
  echo "   $same output file(s) and the account are identical"

  # No shell around the timed commands (-N), so none of its start-up is in
  # the figures; the clean-up before each run needs one for its pattern.
  echo "== $name: timing ($RUNS runs each after 1 warm-up)"
  inputs=$(printf '%s ' "$dir"/*.txt)
  hyperfine -N --style basic --warmup 1 --runs "$RUNS" \
    --prepare "sh -c 'rm -f $dir/*.bin.txt'" \
    --export-json "$RESULTS/$name.json" --export-csv "$RESULTS/$name.csv" \
    -n wc "wc -l ${inputs% }" \
    -n colbin "$COLBIN --seed $SEED $dir" \
    -n reference "$REFERENCE --seed $SEED $dir"

  colbin_kib=$(peak_kib "$dir" "$COLBIN" --seed "$SEED" "$dir")
  reference_kib=$(peak_kib "$dir" "$REFERENCE" --seed "$SEED" "$dir")

  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${shape[0]}x${shape[1]}" "$files" "$bytes" \
    "$(median_of "$RESULTS/$name.csv" wc)" "$(median_of "$RESULTS/$name.csv" colbin)" \
    "$(median_of "$RESULTS/$name.csv" reference)" "$colbin_kib" "$reference_kib" "$same" "$RUNS" >>"$rows_file"
  unset -n shape
done

# The table, as Markdown so it can go into the README as it is.
{
  echo "colbin $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- src 2>/dev/null || echo ' (src modified)'), $(date -u +%Y-%m-%d)"
  echo "CPU: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) cores," \
    "$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM; $(hyperfine --version)"
  echo
  echo "| workload | shape (rows x counts) | files | input MB | wc -l s | colbin s | reference s | colbin MB/s | colbin / wc | reference / colbin | colbin peak RSS MiB | reference peak RSS MiB |"
  echo "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
  awk -F'\t' '{
    mb = $4 / 1e6
    printf "| %s | %s | %d | %.1f | %.3g | %.3g | %.3g | %.0f | %.1f | %.1f | %.1f | %.1f |\n",
      $1, $2, $3, mb, $5, $6, $7, mb / $6, $6 / $5, $7 / $6, $8 / 1024, $9 / 1024
  }' "$rows_file"
  if [ -s "$gz_rows_file" ]; then
    echo
    echo "| workload | shape (rows x counts) | gzip -6 MB | plain MB | igzip -dc s | gzip -dc s | colbin s | colbin plain MB/s | colbin / igzip -dc | colbin peak RSS MiB |"
    echo "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|"
    awk -F'\t' '{
      printf "| %s | %s | %.1f | %.1f | %.3g | %.3g | %.3g | %.0f | %.1f | %.1f |\n",
        $1, $2, $3 / 1e6, $4 / 1e6, $5, $6, $7, $4 / 1e6 / $7, $7 / $5, $8 / 1024
    }' "$gz_rows_file"
  fi
  echo
  echo "Medians of $RUNS runs (hyperfine, after one warm-up, page cache warm); peak RSS from one run under /usr/bin/time."
  echo "Spread of the runs, min-max seconds:"
  for name in $(cut -f1 "$rows_file" "$gz_rows_file"); do
    awk -F, -v name="$name" 'NR > 1 { line = line sprintf("%s %.3g-%.3g, ", $1, $7, $8) }
      END { sub(/, $/, "", line); printf "  %s: %s\n", name, line }' "$RESULTS/$name.csv"
  done
  awk -F'\t' '$3 > 1 {
    printf "%s: colbin %.2f ms per file, reference %.2f ms per file, wc -l %.3f ms per file.\n",
      $1, 1000 * $6 / $3, 1000 * $7 / $3, 1000 * $5 / $3
  }' "$rows_file"
  awk -F'\t' '{ n += $10 } END {
    printf "Outputs checked identical to the reference (cmp, --seed): %d file(s), and every account.\n", n
  }' "$rows_file"
} | tee "$RESULTS/table.md"
echo
echo "Raw results: $RESULTS"
