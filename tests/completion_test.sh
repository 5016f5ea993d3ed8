#!/usr/bin/env bash
# Drives pak's bash completion as bash does: COMP_WORDS and COMP_CWORD set,
# the completion function called, COMPREPLY read and compared.
# usage: completion_test.sh PAK COMPLETION SAMPLE_ARCHIVE FOLDER
set -u
pak=$1 completion=$2 sample=$3 folder=$4
export LC_ALL=C.UTF-8
PATH="$(dirname "$pak"):$PATH"
# shellcheck source=/dev/null
source "$completion"

rm -rf "$folder" && mkdir -p "$folder/sub" && cd "$folder" || exit 1
cp "$sample" sample.pak && touch notes.txt

failures=0
expect() {  # WANTED WORD... : completes the last word
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _pak
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" ]]; then
    echo "completing '$*': got '$got', want '$want'"
    failures=$((failures + 1))
  fi
}

expect "extract" pak ext
expect "cat create" pak c
expect "--images" pak extract --im
expect "--names --name-encoding" pak list --na
expect "mariel" pak create --method ma
expect "2 3" pak create --format ""
expect "sample.pak sub" pak list ""            # archives and folders
expect "README.TXT" pak cat sample.pak RE      # the archive's entries
expect "SCENE.WBM SCENE.ACT" pak extract -q sample.pak SC
expect "SCENE.WBM SCENE.ACT" pak test --offset 0 sample.pak S
expect "表.TXT" pak cat sample.pak 表
expect "" pak list sample.pak RE               # list takes patterns, not names
expect "sub" pak repack sample.pak s           # the folder
expect "sub" pak extract sample.pak -o s
((failures == 0)) && echo "bash completion: all cases passed"
exit $((failures != 0))
