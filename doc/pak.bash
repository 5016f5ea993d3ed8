# bash completion for pak: commands, each command's options, the values of
# options that have a fixed set, archives for ARCHIVE, and the entries of
# the archive already given for the PATTERN and NAME arguments of cat,
# extract and test (read with pak list --names).

_pak_options() {
  case $1 in
    list | l) echo "--json --names --offset --name-encoding -i --ignore-case -h --help" ;;
    test | t) echo "--offset --name-encoding -i --ignore-case -q --quiet -v --verbose -h --help" ;;
    extract | x)
      echo "-o --output -f --force -k --keep --no-mtime --manifest -j --jobs --fail-fast --images --palette" \
        "--offset --name-encoding -i --ignore-case -q --quiet -v --verbose -h --help"
      ;;
    cat) echo "--offset --name-encoding -i --ignore-case -v --verbose -h --help" ;;
    create | c)
      echo "-C --directory --method --method-for --format --level -f --force --name-encoding -q --quiet -h --help"
      ;;
    image) echo "-o --output --palette --act --like --quantize --dither --offset -f --force -k --keep -q --quiet -h --help" ;;
    repack)
      echo "-o --output --manifest -f --force --delete-missing --keep-missing -n --dry-run --update-palette" \
        "--name-encoding --offset -q --quiet -h --help"
      ;;
    identify) echo "--offset -h --help" ;;
  esac
}

_pak() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "list test extract cat create image repack identify --help --version" -- "$cur")
    return
  fi
  local command=${COMP_WORDS[1]}

  # The value of an option.
  case $prev in
    --method) mapfile -t COMPREPLY < <(compgen -W "auto none mariel cocotte notcode" -- "$cur"); return ;;
    --format) mapfile -t COMPREPLY < <(compgen -W "2 3" -- "$cur"); return ;;
    --images) mapfile -t COMPREPLY < <(compgen -W "png" -- "$cur"); return ;;
    -C | --directory) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
    -o | --output)
      if [[ $command == extract || $command == x ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi
      return
      ;;
    --manifest | --palette | --act | --like) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
    --offset | --name-encoding | -j | --jobs | --level | --method-for) return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_pak_options "$command")" -- "$cur")
    return
  fi

  # Which positional argument this is, options and their values skipped.
  local i position=0 archive=
  for ((i = 2; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -o | --output | --manifest | -j | --jobs | --images | --palette | --offset | --name-encoding | -C | \
        --directory | --method | --method-for | --format | --level | --act | --like) ((i++)) ;;
      -*) ;;
      *)
        ((position == 0)) && archive=${COMP_WORDS[i]}
        ((position++))
        ;;
    esac
  done
  case $command in
    list | l | test | t | extract | x | cat | repack)
      if ((position == 0)); then
        mapfile -t COMPREPLY < <(compgen -f -X '!*.[pP][aA][kK]' -- "$cur"; compgen -d -- "$cur")
      elif [[ $command == repack ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      elif [[ $command != list && $command != l && -f $archive ]]; then
        local name
        while IFS= read -r name; do
          [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
        done < <(pak list --names -- "$archive" 2>/dev/null)
      fi
      ;;
    *) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
  esac
}

complete -F _pak -o filenames pak
