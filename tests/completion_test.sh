#!/usr/bin/env bash
# The bash completion of colbin, function by function as bash calls it:
# options, directories for DIR (after "--" too) and for -o, files for
# --manifest and --report in both spellings, nothing for a seed or a shard, thread counts
# for -t.
# Every option the program's help names is offered, and the word after it
# completes as a value when the help gives it one, as an argument otherwise.
#   completion_test.sh COMPLETION_FILE PROGRAM
set -u
help=$("$2" --help) || { echo "cannot run $2 --help"; exit 1; }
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
expect "--report" colbin --rep
expect "bins.tsv" colbin --report b
expect "bins.tsv" colbin --report = b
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

# The help's options: the first column of its lines that start with two
# spaces and a dash ("  -o, --output-dir DIR"), a value after a name. After
# an option with a value, a word "--" is the start of that value, which no
# option is; after a flag, it is the start of the next option.
while IFS= read -r column; do
  value=false
  [[ $column =~ [[:space:]][A-Z] ]] && value=true
  for word in ${column//,/ }; do
    [[ $word == -* ]] || continue
    case "|$(candidates colbin "$word")|" in
      *"|$word|"*) ;;
      *) echo "$word: not offered"; failed=1 ;;
    esac
    after=$(candidates colbin "$word" --)
    if $value && [ -n "$after" ]; then
      echo "$word: its value completes to options: $after"
      failed=1
    elif ! $value && [[ "|$after|" != *"|--help|"* ]]; then
      echo "$word: the word after this flag completes as '$after', not as an option"
      failed=1
    fi
  done
done < <(printf '%s\n' "$help" | sed -n 's/^  \(-[^ ].*\)$/\1/p' | sed 's/   *[^ ].*$//; s/  *$//')
exit $failed
