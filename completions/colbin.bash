# bash completion for colbin: its options, a file for --manifest, a
# directory for -o, a number of threads for -t, nothing for a number it
# cannot guess (--seed, --bins, --bin-size, --shard), and a directory for DIR.
# The options and what each value completes to follow the program's table of
# options (driver/options.cpp); a test holds the two together.
# shellcheck shell=bash

_colbin() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local options="--seed --bins --bin-size --disjoint --manifest --output-dir -o --shard --threads -t --progress --no-progress --help -h --version --"
  COMPREPLY=()

  # "--manifest=FILE": bash splits the word at "=", so the option is the word
  # before the "=" (or the word before that, once the value has begun).
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  case $prev in
    --manifest)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -o | --output-dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    -t | --threads)
      # Powers of two below the processors this shell may run on, then
      # their number: "1 2" on two, "1 2 4 8 12" on twelve.
      local n counts="" k
      n=$(nproc 2>/dev/null)
      [[ $n =~ ^[1-9][0-9]*$ ]] || n=1
      ((n > 1024)) && n=1024
      for ((k = 1; k < n; k *= 2)); do counts+="$k "; done
      mapfile -t COMPREPLY < <(compgen -W "$counts$n" -- "$cur")
      return
      ;;
    --seed | --bins | --bin-size | --shard)
      return
      ;;
  esac

  # After "--" every word is DIR.
  local i ended=false
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && ended=true
  done
  if ! $ended && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$cur")
}

complete -F _colbin colbin
