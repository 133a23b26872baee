#!/usr/bin/env bash
# Every ```sh block of README.md, run as written: each in a fresh shell (a
# clean environment, no start-up files, -e and pipefail), one after another
# in one new folder that holds a folder `data` of matrices, as a reader who
# follows the README runs them. On the PATH: the program as `colbin`, and
# small stand-ins for what a test must not run or may lack:
#   make      every target the README names must be one the project's
#             Makefile declares, and a dry run of it must pass; nothing is
#             built
#   sbatch    runs the tasks of a job array one after another, with the
#             variables Slurm gives a task and its --output/--error files
#   parallel  GNU parallel's COMMAND ::: VALUES, each job's output whole, in
#             job order with -k, else in the order the jobs end (here the
#             reverse, one order GNU parallel may give)
# Then it checks what the sharded recipes wrote: the outputs of one run with
# the same seed, each input listed by one job alone, the merged manifest that
# of one run, the parallel accounts whole and in job order; and that no block
# changed the inputs.
#   recipes_test.sh README PROGRAM FIXTURES_DIR
set -u
# The arguments may be relative to the folder the test is started from.
readme=$(realpath "$1")
program=$(realpath "$2")
fixtures=$(realpath "$3")
repo=$(dirname "$readme")
real_make=$(command -v make || true)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/blocks" "$tmp/work" "$tmp/work/data"
ln -s "$program" "$tmp/bin/colbin"

cat > "$tmp/bin/make" << EOF
#!/usr/bin/env bash
for word in "\$@"; do
  case \$word in
    *=*) ;;
    *) grep -q "^\$word:" "$repo/Makefile" || { echo "make: the Makefile has no target \$word" >&2; exit 2; } ;;
  esac
done
if [ -n "$real_make" ]; then
  exec "$real_make" -C "$repo" --dry-run "\$@" > /dev/null
fi
EOF

cat > "$tmp/bin/sbatch" << 'EOF'
#!/usr/bin/env bash
script=${!#}
option() { sed -n "s/^#SBATCH --$1=//p" "$script" | tail -n 1; }
array=$(option array)
name=$(option job-name)
output=$(option output)
output=${output:-slurm-%A_%a.out}
error=$(option error)
error=${error:-$output}
ids=()
for part in $(echo "${array%%%*}" | tr ',' ' '); do
  case $part in
    *-*) range=${part%%:*}; step=1; [ "$range" != "$part" ] && step=${part#*:}
         ids+=($(seq "${range%-*}" "$step" "${range#*-}")) ;;
    *) ids+=("$part") ;;
  esac
done
[ ${#ids[@]} -gt 0 ] || ids=(0)
job=4242
failed=0
for id in "${ids[@]}"; do
  name_of() { local f=${1//%A/$job}; f=${f//%a/$id}; f=${f//%j/$((job + id))}; echo "${f//%x/$name}"; }
  out=$(name_of "$output")
  err=$(name_of "$error")
  [ "$err" = "$out" ] && redirect="$out" || redirect="$err"
  SLURM_JOB_NAME=$name SLURM_ARRAY_JOB_ID=$job SLURM_JOB_ID=$((job + id)) SLURM_ARRAY_TASK_ID=$id \
  SLURM_ARRAY_TASK_COUNT=${#ids[@]} SLURM_ARRAY_TASK_MIN=${ids[0]} SLURM_ARRAY_TASK_MAX=${ids[-1]} \
    bash "$script" > "$out" 2>> "$redirect" || { echo "sbatch: task $id failed" >&2; failed=1; }
done
echo "Submitted batch job $job"
exit $failed
EOF

cat > "$tmp/bin/parallel" << 'EOF'
#!/usr/bin/env bash
keep=0
case $1 in -k | --keep-order) keep=1; shift ;; esac
words=()
while [ $# -gt 0 ] && [ "$1" != ::: ]; do words+=("$1"); shift; done
shift
command="${words[*]}"
dir=$(mktemp -d)
failed=0
for ((i = 1; i <= $#; i++)); do
  value=${!i}
  case $command in *{}*) line=${command//\{\}/$value} ;; *) line="$command $value" ;; esac
  bash -c "$line" > "$dir/$i" || failed=$((failed + 1))
done
if [ $keep = 1 ]; then order=$(seq 1 $#); else order=$(seq $# -1 1); fi
for i in $order; do cat "$dir/$i"; done
rm -rf "$dir"
exit $failed
EOF
chmod +x "$tmp/bin/make" "$tmp/bin/sbatch" "$tmp/bin/parallel"
export PATH="$tmp/bin:$PATH"

cd "$tmp/work" || exit 1
cp "$fixtures"/matrices/* "$fixtures"/gzip/* data/
cp "$fixtures"/matrices/wrap_12cols.txt data/.hidden.txt
# The single-cell folders of the first recipes, from the Matrix Market
# fixtures: a Cell Ranger folder, a folder of samples, GEO files.
mkdir filtered_feature_bc_matrix samples geo
cp "$fixtures"/mtx/tenx_v3/* filtered_feature_bc_matrix/
cp -r "$fixtures"/mtx/tenx_v3 samples/s1
cp -r "$fixtures"/mtx/tenx_v2 samples/s2
for f in matrix.mtx barcodes.tsv features.tsv; do cp "$fixtures/mtx/tenx_v3/$f.gz" "geo/GSM1_$f.gz"; done
inputs() { (cd data && find . -type f -exec sha256sum {} + | sort); }
before=$(inputs)

failed=0
fail() {
  echo "$*"
  failed=1
}

# One run with the seed of the recipes: what the jobs together must write.
colbin --seed 42 -o "$tmp/whole" --manifest "$tmp/whole.bins.tsv" data > "$tmp/whole.account.txt" ||
  fail "the one run failed"
[ -n "$(ls "$tmp/whole")" ] || fail "the one run wrote nothing"

# The inputs the accounts `$@` list, one a line, sorted (the names hold no
# spaces); a job dealt no input lists "[]".
listed() { grep -h '^\[' "$@" | tr -d '[]' | tr ' ' '\n' | grep -v '^$' | sort; }

same_outputs() {
  diff -r -x 'bins.*.tsv' "$tmp/whole" out > /dev/null || fail "$1: the outputs differ from one run's"
}

awk '/^```/ { if (inside) inside = 0; else if ($0 == "```sh") { inside = 1; n++ } next }
     inside { print > (dir "/" sprintf("%02d", n) ".sh") }' dir="$tmp/blocks" "$readme"
blocks=("$tmp"/blocks/*.sh)
[ -e "${blocks[0]}" ] || { fail "README has no sh block"; blocks=(); }
for block in "${blocks[@]}"; do
  text=$(cat "$block")
  # Each sharded recipe starts from no outputs, and the merge from no
  # manifest, so that what is checked after it is its own.
  case $text in *--shard*) rm -rf out ;; esac
  case $text in *"> bins.tsv"*) rm -f bins.tsv ;; esac
  if ! env -i HOME="$tmp/work" PATH="$PATH" LANG=C.UTF-8 bash --noprofile --norc -e -o pipefail "$block" \
    > "$tmp/block.out" 2> "$tmp/block.err"; then
    fail "this README block failed:"
    sed 's/^/    /' "$block" "$tmp/block.err"
    continue
  fi
  [ "$(inputs)" = "$before" ] || { fail "this README block changed the inputs:"; sed 's/^/    /' "$block"; }

  case $text in
    *filtered_feature_bc_matrix*)
      for output in matrix s1 s2 GSM1_matrix; do
        [ "$(wc -l < "out/$output.bin.txt")" = 231 ] || fail "the single-cell recipes: out/$output.bin.txt is not 230 genes' rows"
      done
      ;;
    *"sbatch "*)
      same_outputs "the Slurm array"
      [ "$(listed colbin-*.account.txt)" = "$(listed "$tmp/whole.account.txt")" ] ||
        fail "the Slurm array: its tasks do not list each input once"
      ;;
    *"> bins.tsv"*)
      cmp -s bins.tsv "$tmp/whole.bins.tsv" || fail "the merged manifests differ from one run's manifest"
      ;;
    parallel*)
      same_outputs "GNU parallel"
      # Each job's account, as the job alone writes it: in one file, whole
      # and in job order (> FILE at the end of the line), or in its own.
      jobs=$(grep -o 'shard {}/[0-9]*' "$block" | head -n 1 | cut -d/ -f2)
      [ -n "$jobs" ] || fail "GNU parallel: no --shard {}/N"
      expected=()
      for ((k = 0; k < ${jobs:-0}; k++)); do
        expected[k]=$(colbin --seed 42 -o "$tmp/job" --shard "$k/$jobs" data | sed "s|$tmp/job/|out/|g")
      done
      while read -r account; do
        [ "$(cat "$account")" = "$(printf '%s\n' "${expected[@]}")" ] ||
          fail "GNU parallel: $account is not each job's account, whole, in job order"
      done < <(grep -o '> [^ ]*$' "$block" | cut -c3-)
      while read -r account; do
        for ((k = 0; k < ${jobs:-0}; k++)); do
          [ "$(cat "${account//\{\}/$k}")" = "${expected[k]}" ] ||
            fail "GNU parallel: ${account//\{\}/$k} is not job $k's account"
        done
      done < <(grep -o "> [^ ']*{}[^ ']*" "$block" | cut -c3-)
      ;;
  esac
done
# The Slurm tasks' logs (--error) each begin with the version that ran.
for log in colbin-*.log; do
  [ -e "$log" ] || continue
  head -n 1 "$log" | grep -q '^colbin ' || fail "$log does not begin with colbin --version"
done
exit $failed
