#!/usr/bin/env bash
# The sharding recipes of README.md, run as written there: the Slurm job
# array's script (its tasks run one after another, with the variables Slurm
# gives them) and the GNU parallel line (where parallel is installed; else
# its command in a loop over the same shards). Each gives the outputs of one
# run with the same seed, byte for byte, and leaves the inputs as they were.
#   recipes_test.sh README PROGRAM FIXTURES_DIR
set -u
readme=$1
program=$2
fixtures=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/data"
ln -s "$program" "$work/bin/colbin"
export PATH="$work/bin:$PATH"
cd "$work" || exit 1
cp "$fixtures"/matrices/* "$fixtures"/gzip/* data/
cp "$fixtures"/matrices/wrap_12cols.txt data/.hidden.txt
before=$(cd data && find . -type f -exec sha256sum {} + | sort)

failed=0
fail() {
  echo "$*"
  failed=1
}

colbin --seed 42 -o whole data > whole.account.txt || fail "the one run failed"
[ -n "$(ls whole)" ] || fail "the one run wrote nothing"

# The fenced block of README that holds `pattern`.
block() {
  awk -v pattern="$1" '
    /^```/ { if (inside) { if (found) { printf "%s", text; exit } inside = 0; text = "" } else inside = 1; next }
    inside { text = text $0 "\n"; if (index($0, pattern)) found = 1 }' "$readme"
}

# The inputs the accounts `$@` list, one a line, sorted (the names hold no
# spaces).
listed() { grep -h '^\[' "$@" | tr -d '[]' | tr ' ' '\n' | sort; }

# Compares out/ with the one run's outputs, and the inputs the accounts `$2...`
# list with the one run's (each in one shard only), then clears out/.
same_as_one_run() {
  if ! diff -r whole out > /dev/null; then fail "$1: the outputs differ from one run's"; fi
  [ "$(listed "${@:2}")" = "$(listed whole.account.txt)" ] || fail "$1: the shards do not list each input once"
  after=$(cd data && find . -type f -exec sha256sum {} + | sort)
  [ "$after" = "$before" ] || fail "$1: the inputs changed"
  rm -rf out
}

script=$(block "#SBATCH --array=0-9")
[ -n "$script" ] || fail "README has no Slurm script with --array=0-9"
printf '%s' "$script" > colbin.sbatch
for id in $(seq 0 9); do
  SLURM_ARRAY_TASK_ID=$id SLURM_ARRAY_TASK_COUNT=10 bash colbin.sbatch > "colbin-$id.account.txt" ||
    fail "Slurm task $id failed"
done
same_as_one_run "the Slurm array" colbin-*.account.txt

line=$(grep -m 1 '^parallel colbin ' "$readme")
[ -n "$line" ] || fail "README has no parallel line"
if command -v parallel > /dev/null; then
  bash -c "$line" > parallel.account.txt || fail "parallel failed: $line"
else
  # The same command for each shard: {} is the shard, ::: its values.
  command=${line#parallel }
  command=${command% ::: *}
  values=${line##* ::: }
  for k in $(eval "echo $values"); do
    bash -c "${command//\{\}/$k}" >> parallel.account.txt || fail "shard $k failed: $command"
  done
fi
same_as_one_run "the parallel line" parallel.account.txt
exit $failed
