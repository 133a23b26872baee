#!/usr/bin/env bash
# Times colbin on synthetic workloads, in one run, against two yardsticks:
#   wc -l      reads the same input once and does nothing else: the floor a
#              program that must read all of its input cannot go below;
#   reference  colbin_reference, the straightforward implementation.
# The gzip workloads (wide_gz, narrow_gz: the wide and narrow matrices
# compressed with gzip -6; wide_bgzf: the wide matrix compressed with bgzip,
# many independent members) are timed against decompressing the same file
# with igzip -dc and gzip -dc instead, the floor of any program that must read
# it; colbin reads matrix.txt.gz and writes matrix.bin.txt.gz (BGZF, which
# gzip -t and bgzip -t must accept). narrow_gz is also timed against igzip -1
# compressing its plain output on one thread, what writing it cost while
# outputs were compressed on one thread; its note sets the sizes of the two
# compressed outputs side by side.
# mtx_gz is a Matrix Market matrix as Cell Ranger writes one (20,000 genes x
# 20,000 cells, about 5 % non-zero, entries sorted by cell, gzip -6), timed
# against igzip -dc of the same file, its peak memory set beside the bound
# genes x 100 bins x 8 bytes + 32 MiB; with python3-scipy, scipy.io.mmread
# and the bin sums in numpy are timed on the same file for the record.
# h5_10x is a 10x .h5 file as Cell Ranger 3 writes one (100,000 cells x
# 20,000 genes, about 1,000 non-zero entries a cell, data and indices
# gzip-compressed in chunks; bench/gen_10x_h5.py, with Debian's
# /usr/bin/python3 and python3-h5py), timed against h5py loading the same
# matrix into scipy and summing 100 bins of 10 cells in numpy
# (bench/h5py_bins.py): target colbin <= 0.1 x that, at the default thread
# count and at -t 1 and -t 2; its peak memory, colbin's and that of every
# process it reads the file in added (bench/tree_peak.py), beside the bound
# genes x 100 bins x 8 bytes + 64 MiB, at -t 1, 2, 4 and the default.
# long_lines (100 lines of about 10 MiB) is timed with -t 2 against -t 1, and
# its peak memory is set beside the bound threads x (block + longest line)
# + 16 MiB, block = 1 MiB. many_small_tmpfs is many_small copied to /dev/shm
# when that is a tmpfs, so the per-file cost is taken on a tmpfs and on the
# disk of the build folder.
# The machine (CPU, cores, the kernel set colbin chose) is named, and every
# target ratio is printed with its limit and whether it is met.
# Every command is timed with hyperfine (medians of several runs, each from a
# clean directory), peak memory is taken with /usr/bin/time, and a table is
# printed at the end and kept with the raw results in build/bench-results/.
#
# Settings, all from the environment:
#   BENCH_SCALE=full|small     workload sizes; small is a quick smoke run
#   BENCH_RUNS=N               timed runs per command (default 5; 3 when small)
#   BENCH_SEED=S               the --seed colbin and the reference run with (42)
#   BENCH_WORKLOADS="a b"      only these of: wide very_wide narrow many_small
#                              many_small_tmpfs long_lines wide_gz narrow_gz
#                              wide_bgzf mtx_gz h5_10x
#   BENCH_<WORKLOAD>_ROWS, _COLS, and BENCH_MANY_SMALL_FILES
#                              override a shape, e.g. BENCH_WIDE_ROWS=5000
#   BENCH_JOBS=N               build parallelism (default: the processor count)
#
# Generated data goes to build/bench-data/ (about 2.6 GB at full scale, with
# the plain output narrow_gz is timed against, and up to 1 GB more for a
# moment while the narrow outputs are compared) and is reused while its shape
# stays the same.
set -euo pipefail

cd "$(dirname "$0")/.."

die() { echo "run_bench.sh: $*" >&2; exit 1; }

command -v hyperfine >/dev/null || die "needs hyperfine (Debian/Ubuntu: apt-get install hyperfine)"
[ -x /usr/bin/time ] || die "needs /usr/bin/time (Debian/Ubuntu: apt-get install time)"
command -v cmake >/dev/null || die "needs cmake"

SCALE=${BENCH_SCALE:-full}
SEED=${BENCH_SEED:-42}
JOBS=${BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}
ALL_WORKLOADS="wide very_wide narrow many_small many_small_tmpfs long_lines wide_gz narrow_gz wide_bgzf mtx_gz h5_10x"
WORKLOADS=${BENCH_WORKLOADS:-$ALL_WORKLOADS}
case " $WORKLOADS " in
  *_gz* | *_bgzf* | *mtx_gz*)
    command -v igzip >/dev/null || die "the gzip workloads need igzip (Debian/Ubuntu: apt-get install isal)"
    command -v gzip >/dev/null || die "the gzip workloads need gzip"
    command -v bgzip >/dev/null || die "the gzip workloads need bgzip (Debian/Ubuntu: apt-get install tabix)"
    ;;
esac

case "$SCALE" in
  full)
    RUNS=${BENCH_RUNS:-5}
    wide=(20000 10000 1); very_wide=(1000 200000 1); narrow=(2000000 14 1); many_small=(20 50 1000)
    # About 2.04 bytes a count: lines of 10.0 MiB.
    long_lines=(100 5150000 1)
    mtx_gz=(20000 20000 50)
    h5_10x=(20000 100000 1000)
    ;;
  small)
    RUNS=${BENCH_RUNS:-3}
    wide=(2000 1000 1); very_wide=(100 20000 1); narrow=(200000 14 1); many_small=(20 50 100)
    long_lines=(20 515000 1)
    mtx_gz=(2000 2000 50)
    h5_10x=(2000 10000 100)
    ;;
  *) die "BENCH_SCALE is full or small, not '$SCALE'" ;;
esac
wide=("${BENCH_WIDE_ROWS:-${wide[0]}}" "${BENCH_WIDE_COLS:-${wide[1]}}" 1)
very_wide=("${BENCH_VERY_WIDE_ROWS:-${very_wide[0]}}" "${BENCH_VERY_WIDE_COLS:-${very_wide[1]}}" 1)
narrow=("${BENCH_NARROW_ROWS:-${narrow[0]}}" "${BENCH_NARROW_COLS:-${narrow[1]}}" 1)
many_small=("${BENCH_MANY_SMALL_ROWS:-${many_small[0]}}" "${BENCH_MANY_SMALL_COLS:-${many_small[1]}}"
            "${BENCH_MANY_SMALL_FILES:-${many_small[2]}}")
long_lines=("${BENCH_LONG_LINES_ROWS:-${long_lines[0]}}" "${BENCH_LONG_LINES_COLS:-${long_lines[1]}}" 1)
# The gzip workloads: the same matrices as wide and narrow; many_small_tmpfs
# the same files as many_small.
wide_gz=("${wide[@]}")
narrow_gz=("${narrow[@]}")
wide_bgzf=("${wide[@]}")
many_small_tmpfs=("${many_small[@]}")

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
cmake --build --preset release -j "$JOBS" --target colbin colbin_reference gen_matrix gen_mtx >/dev/null

mkdir -p "$DATA" "$RESULTS"
ln -sfn "${RESULTS##*/}" build/bench-results/latest

# Drops the files' pages from the page cache, written back first (the
# system drops only pages the disk holds too, and a file just generated has
# others), so that the read after it brings them in from the disk as a
# user's input comes: the system then holds them as it holds a file read,
# which newer kernels cache in pieces of up to 2 MiB that a mapping can take
# whole, not as the generator's writes left them. colbin maps a file over
# 64 MiB or reads it by what reading a few stretches of it costs, so the
# two would time differently (doc/internals.md).
uncache() {
  local f
  for f in "$@"; do
    sync "$f" 2>/dev/null || true
    dd if="$f" iflag=nocache count=0 status=none 2>/dev/null || true
  done
}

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
# its in/ holds matrix.txt.gz, the plain matrix compressed with gzip -6 (with
# bgzip for a workload whose name ends in _bgzf: BGZF, a gzip member for every
# 64 KiB of input); its plain/in/ holds the same matrix uncompressed under the
# same name (a link when it can be), which the reference reads for the
# correctness check.
generate_gz() {
  local name=$1 base=$2
  local dir=$DATA/$name
  declare -n base_shape=$base
  generate "$base" "${base_shape[0]}" "${base_shape[1]}" "${base_shape[2]}"
  unset -n base_shape
  local compressor=(gzip -6 -n -c) label="gzip -6"
  case "$name" in *_bgzf) compressor=(bgzip -c) label=bgzip ;; esac
  local stamp
  stamp="$(cat "$DATA/$base/shape") $label"
  if [ -f "$dir/shape" ] && [ "$(cat "$dir/shape")" = "$stamp" ]; then
    clean_outputs "$dir/in"
    clean_outputs "$dir/plain/in"
    echo "== $name: reusing $dir"
    return
  fi
  echo "== $name: compressing the $base matrix with $label"
  rm -rf "$dir"
  mkdir -p "$dir/in" "$dir/plain/in"
  "${compressor[@]}" "$DATA/$base/in/matrix.txt" >"$dir/in/matrix.txt.gz"
  ln "$DATA/$base/in/matrix.txt" "$dir/plain/in/matrix.txt.gz" 2>/dev/null ||
    cp "$DATA/$base/in/matrix.txt" "$dir/plain/in/matrix.txt.gz"
  echo "$stamp" >"$dir/shape"
}

# Runs colbin on gzip workload $1 and the reference on its plain twin, both
# from the workload's folder so the accounts name the same paths, and
# requires the same account, an output gzip -t accepts, and the same bytes
# once it is decompressed. The reference's plain output is kept as
# plain-output.txt in the workload's folder.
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
  bgzip -t "$out" || die "$name: colbin's output $out is not a valid BGZF file"
  wc -c <"$out" >"$dir/colbin-output-bytes"
  gzip -dc "$out" | cmp -s - "$dir/plain/in/matrix.bin.txt.gz" ||
    die "$name: colbin's output, decompressed, differs from the reference's (see $dir)"
  mv "$dir/plain/in/matrix.bin.txt.gz" "$dir/plain-output.txt"
  rm -rf "$keep"
  clean_outputs "$dir/in"
  clean_outputs "$dir/plain/in"
  echo 1
}

# The generator's seed of each workload; the files of a many-file workload
# take this seed, the next, and so on.
seed_of() {
  case "$1" in wide) echo 1 ;; very_wide) echo 2 ;; narrow) echo 3 ;; long_lines) echo 4 ;; *) echo 1000 ;; esac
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
# The CPU time of one run of a command, user + system (hyperfine's means).
cpu_of() { awk -F, -v cmd="$2" '$1 == cmd { printf "%.4f", $5 + $6 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

rows_file=$RESULTS/rows.tsv
gz_rows_file=$RESULTS/gz_rows.tsv
targets_file=$RESULTS/targets.tsv
notes_file=$RESULTS/notes.txt
: >"$rows_file"
: >"$gz_rows_file"
: >"$targets_file"
: >"$notes_file"

# target DESCRIPTION MEASURED LIMIT: one row of the targets table; a target
# is met when MEASURED <= LIMIT, and an empty MEASURED was not measured.
target() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$targets_file"; }

# The copy of many_small on a tmpfs is removed however the run ends.
TMPFS_COPY=
remove_tmpfs_copy() { if [ -n "$TMPFS_COPY" ]; then rm -rf "$TMPFS_COPY"; fi; }
trap remove_tmpfs_copy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The default thread count is the processors this process may run on.
THREADS=$(nproc)
DISK_FS=$(stat -f -c %T build 2>/dev/null || echo unknown)
BLOCK_MIB=1
MARGIN_MIB=16

for name in $WORKLOADS; do
  case "$name" in
    wide | very_wide | narrow | many_small | long_lines) ;;
    many_small_tmpfs)
      if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" != tmpfs ]; then
        echo "== $name: /dev/shm is not a tmpfs here; skipped"
        target "many_small, ms a file, tmpfs (none here)" "" 0.1
        continue
      fi
      ;;
    wide_gz | narrow_gz | wide_bgzf)
      generate_gz "$name" "${name%_*}"
      dir=$DATA/$name/in
      file=$dir/matrix.txt.gz
      compressed=$(wc -c <"$file")
      plain=$(wc -c <"$DATA/$name/plain/in/matrix.txt.gz")
      gzip -dc "$file" >/dev/null  # warms the page cache

      echo "== $name: comparing colbin's output with the reference's"
      check_identical_gz "$name" >/dev/null
      echo "   the account is identical; the output passes gzip -t and decompresses to the reference's"

      # narrow_gz is also set beside compressing its plain output at the
      # fastest level on one thread (hyperfine sends the output to /dev/null).
      extra=()
      if [ "$name" = narrow_gz ]; then
        plain_output=$DATA/$name/plain-output.txt
        cat "$plain_output" >/dev/null
        extra=(-n igzip1 "igzip -1 -T 1 -c $plain_output")
      fi

      echo "== $name: timing ($RUNS runs each after 1 warm-up)"
      hyperfine -N --style basic --warmup 1 --runs "$RUNS" \
        --prepare "sh -c 'rm -f $dir/*.bin.txt.gz'" \
        --export-json "$RESULTS/$name.json" --export-csv "$RESULTS/$name.csv" \
        -n igzip "igzip -dc $file" \
        -n gzip "gzip -dc $file" \
        "${extra[@]}" \
        -n colbin "$COLBIN --seed $SEED $dir"

      colbin_kib=$(peak_kib "$dir" "$COLBIN" --seed "$SEED" "$dir")
      colbin_s=$(median_of "$RESULTS/$name.csv" colbin)
      igzip_s=$(median_of "$RESULTS/$name.csv" igzip)
      # The floor: the CPU of the codec (igzip decompressing the input, and
      # for narrow_gz compressing its plain output too) spread over the cores.
      codec_cpu=$(cpu_of "$RESULTS/$name.csv" igzip)
      if [ "$name" = narrow_gz ]; then
        codec_cpu=$(awk -v a="$codec_cpu" -v b="$(cpu_of "$RESULTS/$name.csv" igzip1)" 'BEGIN { printf "%.4f", a + b }')
      fi
      floor_s=$(awk -v c="$codec_cpu" -v t="$THREADS" 'BEGIN { printf "%.4f", c / t }')
      declare -n shape=$name
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${shape[0]}x${shape[1]}" "$compressed" "$plain" \
        "$igzip_s" "$(median_of "$RESULTS/$name.csv" gzip)" "$colbin_s" "$colbin_kib" \
        "$(cpu_of "$RESULTS/$name.csv" colbin)" "$codec_cpu" "$floor_s" >>"$gz_rows_file"
      unset -n shape
      case "$name" in
        wide_gz) target "wide_gz, default threads ($THREADS) / igzip -dc" "$(ratio "$colbin_s" "$igzip_s")" 1.1 ;;
        wide_bgzf) target "wide_bgzf (bgzip), default threads ($THREADS) / igzip -dc" "$(ratio "$colbin_s" "$igzip_s")" 0.85 ;;
        narrow_gz)
          igzip1_s=$(median_of "$RESULTS/$name.csv" igzip1)
          target "narrow_gz, default threads ($THREADS) / igzip -1 of its plain output" "$(ratio "$colbin_s" "$igzip1_s")" 0.85
          awk -v b="$(wc -c <"$plain_output")" -v s="$igzip1_s" 'BEGIN {
            printf "narrow_gz: igzip -1 -T 1 compresses the plain output (%.1f MB) in %.3g s.\n", b / 1e6, s }' >>"$notes_file"
          awk -v c="$(cat "$DATA/$name/colbin-output-bytes")" -v i="$(igzip -1 -T 1 -c "$plain_output" | wc -c)" 'BEGIN {
            printf "narrow_gz: colbin'"'"'s output (BGZF) is %.2f MB, igzip -1'"'"'s of the same text %.2f MB (%.3f).\n",
              c / 1e6, i / 1e6, c / i }' >>"$notes_file"
          ;;
      esac
      continue
      ;;
    mtx_gz)
      genes=${mtx_gz[0]} cells=${mtx_gz[1]} permille=${mtx_gz[2]}
      dir=$DATA/$name/in
      file=$dir/matrix.mtx.gz
      stamp="$genes $cells $permille"
      if [ "$(cat "$DATA/$name/shape" 2>/dev/null)" != "$stamp" ]; then
        echo "== $name: generating $genes genes x $cells cells, $permille per mille non-zero, gzip -6"
        rm -rf "$DATA/$name"
        mkdir -p "$dir"
        "$BUILD/gen_mtx" --genes "$genes" --cells "$cells" --permille "$permille" --out "$DATA/$name/matrix.mtx"
        gzip -6 -c "$DATA/$name/matrix.mtx" >"$file"
        wc -c <"$DATA/$name/matrix.mtx" >"$DATA/$name/plain-bytes"
        rm "$DATA/$name/matrix.mtx"
        echo "$stamp" >"$DATA/$name/shape"
      fi
      compressed=$(wc -c <"$file")
      plain=$(cat "$DATA/$name/plain-bytes")
      gzip -dc "$file" >/dev/null  # warms the page cache
      extra=()
      if /usr/bin/python3 -c 'import scipy.io, numpy' 2>/dev/null; then
        # For the record: reading the matrix with scipy, then the 100 bins'
        # sums of 10 random cells each (cells 2 to cols - 1 of the dense
        # form, as colbin draws them).
        cat >"$DATA/$name/scipy_bins.py" <<'PYEOF'
import sys
import numpy as np
import scipy.io
m = scipy.io.mmread(sys.argv[1]).tocsc()
rng = np.random.default_rng(42)
bins = np.stack([rng.choice(m.shape[1] - 1, 10, replace=False) for _ in range(100)])
sums = np.column_stack([np.asarray(m[:, b].sum(axis=1)).ravel() for b in bins])
np.savetxt(sys.stdout, sums, fmt="%d", delimiter="\t")
PYEOF
        extra=(-n scipy "/usr/bin/python3 $DATA/$name/scipy_bins.py $file")
      fi
      echo "== $name: timing ($RUNS runs each after 1 warm-up)"
      hyperfine -N --style basic --warmup 1 --runs "$RUNS" \
        --prepare "sh -c 'rm -f $dir/*.bin.txt'" \
        --export-json "$RESULTS/$name.json" --export-csv "$RESULTS/$name.csv" \
        -n igzip "igzip -dc $file" \
        -n gzip "gzip -dc $file" \
        "${extra[@]}" \
        -n colbin "$COLBIN --seed $SEED $dir"
      colbin_kib=$(peak_kib "$dir" "$COLBIN" --seed "$SEED" "$dir")
      colbin_s=$(median_of "$RESULTS/$name.csv" colbin)
      igzip_s=$(median_of "$RESULTS/$name.csv" igzip)
      codec_cpu=$(cpu_of "$RESULTS/$name.csv" igzip)
      floor_s=$(awk -v c="$codec_cpu" -v t="$THREADS" 'BEGIN { printf "%.4f", c / t }')
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${genes}x${cells} (${permille} per mille)" \
        "$compressed" "$plain" "$igzip_s" "$(median_of "$RESULTS/$name.csv" gzip)" "$colbin_s" "$colbin_kib" \
        "$(cpu_of "$RESULTS/$name.csv" colbin)" "$codec_cpu" "$floor_s" >>"$gz_rows_file"
      target "mtx_gz (Matrix Market, by cell), default threads ($THREADS) / igzip -dc" \
        "$(ratio "$colbin_s" "$igzip_s")" 1.3
      bound=$(awk -v g="$genes" 'BEGIN { printf "%.1f", g * 100 * 8 / 1048576 + 32 }')
      target "mtx_gz, peak RSS MiB / bound genes x 100 x 8 bytes + 32 MiB = $bound" \
        "$(awk -v k="$colbin_kib" 'BEGIN { printf "%.1f", k / 1024 }')" "$bound"
      if [ ${#extra[@]} -gt 0 ]; then
        awk -v s="$(median_of "$RESULTS/$name.csv" scipy)" -v c="$colbin_s" 'BEGIN {
          printf "mtx_gz: scipy.io.mmread and the bin sums in numpy take %.3g s, %.1f x colbin.\n", s, s / c }' >>"$notes_file"
      fi
      continue
      ;;
    h5_10x)
      genes=${h5_10x[0]} cells=${h5_10x[1]} nnz=${h5_10x[2]}
      dir=$DATA/$name/in
      file=$dir/sample.h5
      stamp="$genes $cells $nnz"
      /usr/bin/python3 -c 'import h5py, scipy.sparse, numpy' 2>/dev/null ||
        die "h5_10x needs Debian's /usr/bin/python3 with python3-h5py and python3-scipy"
      if [ "$(cat "$DATA/$name/shape" 2>/dev/null)" != "$stamp" ]; then
        echo "== $name: generating $cells cells x $genes genes, about $nnz non-zero a cell, gzip (h5py)"
        rm -rf "$DATA/$name"
        mkdir -p "$dir"
        /usr/bin/python3 bench/gen_10x_h5.py "$file" "$genes" "$cells" "$nnz"
        echo "$stamp" >"$DATA/$name/shape"
      fi
      cat "$file" >/dev/null  # warms the page cache
      echo "== $name: timing ($RUNS runs each after 1 warm-up)"
      hyperfine -N --style basic --warmup 1 --runs "$RUNS" \
        --prepare "sh -c 'rm -f $dir/*.bin.txt'" \
        --export-json "$RESULTS/$name.json" --export-csv "$RESULTS/$name.csv" \
        -n h5py "/usr/bin/python3 bench/h5py_bins.py $file" \
        -n colbin "$COLBIN --seed $SEED $dir" \
        -n colbin_t1 "$COLBIN --seed $SEED -t 1 $dir" \
        -n colbin_t2 "$COLBIN --seed $SEED -t 2 $dir"
      h5py_kib=$(peak_kib "$dir" /usr/bin/python3 bench/h5py_bins.py "$file")
      colbin_s=$(median_of "$RESULTS/$name.csv" colbin)
      h5py_s=$(median_of "$RESULTS/$name.csv" h5py)
      target "h5_10x (10x .h5, gzip), colbin / h5py loading it and summing the bins in numpy" \
        "$(ratio "$colbin_s" "$h5py_s")" 0.1
      # Two threads are the default of a two-core laptop; one is told for
      # the record.
      target "h5_10x, colbin -t 2 / h5py" "$(ratio "$(median_of "$RESULTS/$name.csv" colbin_t2)" "$h5py_s")" 0.1
      awk -v c="$(median_of "$RESULTS/$name.csv" colbin_t1)" -v h="$h5py_s" 'BEGIN {
        printf "h5_10x: colbin -t 1 takes %.3g s, %.3f x h5py.\n", c, c / h }' >>"$notes_file"
      bound=$(awk -v g="$genes" 'BEGIN { printf "%.1f", g * 100 * 8 / 1048576 + 64 }')
      for t in 1 2 4 "$THREADS"; do
        clean_outputs "$dir"
        read -r sum_kib _ processes < <(/usr/bin/python3 bench/tree_peak.py "$COLBIN" --seed "$SEED" -t "$t" "$dir")
        clean_outputs "$dir"
        target "h5_10x at -t $t, peak RSS MiB of colbin and its $((processes - 1)) reader(s) added / bound genes x 100 x 8 bytes + 64 MiB = $bound" \
          "$(awk -v k="$sum_kib" 'BEGIN { printf "%.1f", k / 1024 }')" "$bound"
        [ "$t" = "$THREADS" ] && colbin_kib=$sum_kib
      done
      awk -v s="$h5py_s" -v c="$colbin_s" -v hk="$h5py_kib" -v ck="$colbin_kib" -v b="$(wc -c <"$file")" 'BEGIN {
        printf "h5_10x: a %.0f MB file; colbin %.3g s at %.1f MiB (its processes added), h5py and numpy %.3g s at %.1f MiB (%.1f x colbin).\n",
          b / 1e6, c, ck / 1024, s, hk / 1024, s / c }' >>"$notes_file"
      continue
      ;;
    *) die "unknown workload '$name' ($ALL_WORKLOADS)" ;;
  esac
  if [ "$name" = many_small_tmpfs ]; then
    generate many_small "${many_small[0]}" "${many_small[1]}" "${many_small[2]}"
    TMPFS_COPY=$(mktemp -d /dev/shm/colbin-bench.XXXXXX)
    mkdir "$TMPFS_COPY/in"
    cp "$DATA"/many_small/in/*.txt "$TMPFS_COPY/in/"
    echo "== $name: the many_small files copied to $TMPFS_COPY (tmpfs)"
    dir=$TMPFS_COPY/in
  else
    declare -n shape=$name
    generate "$name" "${shape[0]}" "${shape[1]}" "${shape[2]}"
    unset -n shape
    dir=$DATA/$name/in
  fi

  # Reading everything once both measures it and warms the page cache, from
  # the disk (the tmpfs copy is memory itself).
  [ "$name" = many_small_tmpfs ] || uncache "$dir"/*.txt
  bytes=$(cat "$dir"/*.txt | wc -c)
  files=$(find "$dir" -maxdepth 1 -type f | wc -l)

  echo "== $name: comparing colbin's outputs with the reference's"
  same=$(check_identical "$dir" "$name")
  echo "   $same output file(s) and the account are identical"

  # Besides wc -l and colbin at the default threads: -t 1 on wide, -t 1 and
  # -t 2 on long_lines. The reference is left out where it would only make
  # the run longer (long_lines; many_small_tmpfs, timed on many_small).
  extra=()
  timed_reference=(-n reference "$REFERENCE --seed $SEED $dir")
  case "$name" in
    wide) extra=(-n colbin_t1 "$COLBIN --seed $SEED -t 1 $dir") ;;
    long_lines)
      extra=(-n colbin_t1 "$COLBIN --seed $SEED -t 1 $dir" -n colbin_t2 "$COLBIN --seed $SEED -t 2 $dir")
      timed_reference=()
      ;;
    many_small_tmpfs) timed_reference=() ;;
  esac

  # No shell around the timed commands (-N), so none of its start-up is in
  # the figures; the clean-up before each run needs one for its pattern.
  echo "== $name: timing ($RUNS runs each after 1 warm-up)"
  inputs=$(printf '%s ' "$dir"/*.txt)
  hyperfine -N --style basic --warmup 1 --runs "$RUNS" \
    --prepare "sh -c 'rm -f $dir/*.bin.txt'" \
    --export-json "$RESULTS/$name.json" --export-csv "$RESULTS/$name.csv" \
    -n wc "wc -l ${inputs% }" \
    -n colbin "$COLBIN --seed $SEED $dir" \
    "${extra[@]}" \
    "${timed_reference[@]}"

  colbin_kib=$(peak_kib "$dir" "$COLBIN" --seed "$SEED" "$dir")
  reference_s='' reference_kib=''
  if [ ${#timed_reference[@]} -gt 0 ]; then
    reference_s=$(median_of "$RESULTS/$name.csv" reference)
    reference_kib=$(peak_kib "$dir" "$REFERENCE" --seed "$SEED" "$dir")
  fi
  wc_s=$(median_of "$RESULTS/$name.csv" wc)
  colbin_s=$(median_of "$RESULTS/$name.csv" colbin)

  declare -n shape=$name
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${shape[0]}x${shape[1]}" "$files" "$bytes" \
    "$wc_s" "$colbin_s" "$reference_s" "$colbin_kib" "$reference_kib" "$same" "$RUNS" \
    "$(cpu_of "$RESULTS/$name.csv" wc)" "$(cpu_of "$RESULTS/$name.csv" colbin)" >>"$rows_file"
  unset -n shape

  case "$name" in
    wide)
      target "wide, default threads ($THREADS) / wc -l" "$(ratio "$colbin_s" "$wc_s")" 1.1
      target "wide, -t 1 / wc -l" "$(ratio "$(median_of "$RESULTS/$name.csv" colbin_t1)" "$wc_s")" 2.0
      ;;
    many_small)
      target "many_small, ms a file, disk ($DISK_FS, the build folder)" \
        "$(awk -v s="$colbin_s" -v n="$files" 'BEGIN { printf "%.4f", 1000 * s / n }')" 0.1
      ;;
    many_small_tmpfs)
      target "many_small, ms a file, tmpfs (/dev/shm)" \
        "$(awk -v s="$colbin_s" -v n="$files" 'BEGIN { printf "%.4f", 1000 * s / n }')" 0.1
      remove_tmpfs_copy
      TMPFS_COPY=
      ;;
    long_lines)
      t1_s=$(median_of "$RESULTS/$name.csv" colbin_t1)
      t2_s=$(median_of "$RESULTS/$name.csv" colbin_t2)
      target "long_lines, -t 2 / -t 1" "$(ratio "$t2_s" "$t1_s")" 1.0
      # Bytes of the header and of the longest data line, line ends included.
      read -r header_bytes line_bytes < <(perl -ne '$n = length;
        if ($. == 1) { $h = $n } elsif ($n > $m) { $m = $n } END { print "$h $m\n" }' "$dir/matrix.txt")
      longest=$((header_bytes > line_bytes ? header_bytes : line_bytes))
      for t in 1 2; do
        kib=$(peak_kib "$dir" "$COLBIN" --seed "$SEED" -t "$t" "$dir")
        bound=$(awk -v t="$t" -v b="$BLOCK_MIB" -v l="$longest" -v m="$MARGIN_MIB" \
          'BEGIN { printf "%.1f", t * (b + l / 1048576) + m }')
        target "long_lines, peak RSS MiB at -t $t / bound $t x ($BLOCK_MIB MiB + longest line) + $MARGIN_MIB MiB = $bound" \
          "$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')" "$bound"
      done
      awk -v h="$header_bytes" -v l="$line_bytes" 'BEGIN {
        printf "long_lines: longest data line %.2f MiB, header line %.2f MiB; the memory bound takes the longer.\n",
          l / 1048576, h / 1048576 }' >>"$notes_file"
      ;;
  esac
done

# The table, as Markdown so it can go into doc/performance.md as it is.
{
  echo "colbin $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- src 2>/dev/null || echo ' (src modified)'), $(date -u +%Y-%m-%d)"
  echo "Machine: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc --all) cores" \
    "($THREADS this process may run on: the default threads)," \
    "$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM;" \
    "$("$COLBIN" --version | awk '/^kernels:|^compression:/' | paste -sd ',' | sed 's/,/, /g');" \
    "build folder on $DISK_FS; $(hyperfine --version)"
  echo
  if [ -s "$rows_file" ]; then
    echo "| workload | shape (rows x counts) | files | input MB | wc -l s | wc -l CPU s | colbin s | colbin CPU s | reference s | colbin MB/s | colbin / wc | reference / colbin | colbin peak RSS MiB | reference peak RSS MiB |"
    echo "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
    awk -F'\t' '{
      mb = $4 / 1e6
      ref = $7 == "" ? "" : sprintf("%.3g", $7)
      refratio = $7 == "" ? "" : sprintf("%.1f", $7 / $6)
      refpeak = $9 == "" ? "" : sprintf("%.1f", $9 / 1024)
      printf "| %s | %s | %d | %.1f | %.3g | %.3g | %.3g | %.3g | %s | %.0f | %.2f | %s | %.1f | %s |\n",
        $1, $2, $3, mb, $5, $12, $6, $13, ref, mb / $6, $6 / $5, refratio, $8 / 1024, refpeak
    }' "$rows_file"
  fi
  if [ -s "$gz_rows_file" ]; then
    echo
    echo "| workload | shape (rows x counts) | compressed MB | plain MB | igzip -dc s | gzip -dc s | colbin s | colbin CPU s | codec CPU s | floor s (codec CPU / $THREADS) | colbin / floor | colbin plain MB/s | colbin / igzip -dc | colbin peak RSS MiB |"
    echo "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
    awk -F'\t' '{
      printf "| %s | %s | %.1f | %.1f | %.3g | %.3g | %.3g | %.3g | %.3g | %.3g | %.2f | %.0f | %.2f | %.1f |\n",
        $1, $2, $3 / 1e6, $4 / 1e6, $5, $6, $7, $9, $10, $11, $7 / $11, $4 / 1e6 / $7, $7 / $5, $8 / 1024
    }' "$gz_rows_file"
  fi
  echo
  echo "Medians of $RUNS runs (hyperfine, after one warm-up, page cache warm); peak RSS from one run under /usr/bin/time."
  echo "CPU: user + system of one run (hyperfine's means). The floor of a gzip workload is the CPU of its codec" \
    "(igzip -dc of the input; for narrow_gz also igzip -1 of its plain output) over the $THREADS default threads."
  echo "Spread of the runs, min-max seconds:"
  for name in $(cut -f1 "$rows_file" "$gz_rows_file"); do
    awk -F, -v name="$name" 'NR > 1 { line = line sprintf("%s %.3g-%.3g, ", $1, $7, $8) }
      END { sub(/, $/, "", line); printf "  %s: %s\n", name, line }' "$RESULTS/$name.csv"
  done
  awk -F'\t' '$3 > 1 {
    ref = $7 == "" ? "" : sprintf(", reference %.2f ms per file", 1000 * $7 / $3)
    printf "%s: colbin %.3f ms per file%s, wc -l %.3f ms per file.\n", $1, 1000 * $6 / $3, ref, 1000 * $5 / $3
  }' "$rows_file"
  cat "$notes_file"
  awk -F'\t' '{ n += $10 } END {
    printf "Outputs checked identical to the reference (cmp, --seed): %d plain file(s) and every account", n
  }' "$rows_file"
  if [ -s "$gz_rows_file" ]; then
    printf '; %d gzip output(s) decompressed and compared' "$(grep -vc '^mtx_gz' "$gz_rows_file" || true)"
  fi
  echo "."
  if [ -s "$targets_file" ]; then
    echo
    echo "Targets (each ratio from this run; met when the measured value is at most the limit):"
    echo
    echo "| target | measured | limit | met |"
    echo "|---|--:|--:|---|"
    awk -F'\t' '{
      met = $2 == "" ? "not measured" : ($2 + 0 <= $3 + 0 ? "met" : "NOT MET")
      printf "| %s | %s | %s | %s |\n", $1, $2, $3, met
    }' "$targets_file"
  fi
} | tee "$RESULTS/table.md"
echo
echo "Raw results: $RESULTS"
