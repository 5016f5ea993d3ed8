#!/usr/bin/env bash
# The main job on the bundled sample: builds the pak tool, says what the
# sample is, lists it (table and JSON), tests it, extracts it with its WBM
# image converted to PNG, repacks the folder (byte-identical), edits one
# file and repacks it again, and prints where the results are.
# samples/sample.pak is made by samples/make_sample.py with pak create.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh native
cmake --preset release >/dev/null
cmake --build --preset release --target pak >/dev/null

pak=build/release/cli/pak
run() {
  echo "\$ pak $*"
  "$pak" "$@"
  echo
}
run identify samples/sample.pak
run list samples/sample.pak
run list samples/sample.pak --json
run test samples/sample.pak
rm -rf build/demo
run extract samples/sample.pak -o build/demo --images png
ls -l build/demo
echo
run repack samples/sample.pak build/demo -o build/demo-repacked.pak --force
cmp samples/sample.pak build/demo-repacked.pak && echo "build/demo-repacked.pak is byte-identical to the sample"
echo
# The translator's round trip: edit a file, see what repack will do, repack.
printf 'Edited by the demo.\n' >>build/demo/README.TXT
run repack --dry-run samples/sample.pak build/demo -o build/demo-edited.pak
run repack samples/sample.pak build/demo -o build/demo-edited.pak --force
run cat build/demo-edited.pak README.TXT
echo "Extracted into $(pwd)/build/demo (SCENE.png: the image converted with SCENE.ACT's colours)"
