# bash completion for colbin: its options, a file for --manifest and --report, a
# directory for -o, a number of threads for -t, and a directory for DIR.
# shellcheck shell=bash

_colbin() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local options="--seed --manifest --report --output-dir -o --shard --threads -t --progress --no-progress --help -h --version --"
  COMPREPLY=()

  # "--manifest=FILE": bash splits the word at "=", so the option is the word
  # before the "=" (or the word before that, once the value has begun).
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  case $prev in
    --manifest | --report)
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
      mapfile -t COMPREPLY < <(compgen -W "1 2 4 8 $(nproc 2>/dev/null)" -- "$cur")
      return
      ;;
    --seed | --shard)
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
