#!/usr/bin/env bash
# Builds every preset and runs every test: native release, the page as
# WebAssembly with its tests under Node and headless chromium (against the
# release build's pak), native with AddressSanitizer and
# UndefinedBehaviorSanitizer, the eight-thread load test under
# ThreadSanitizer (the whole suite there would take minutes), and the i686
# Windows modules with their tests under Wine. Warnings are errors. Each
# stage's time is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh all

marker=build/win32/.wine-stage-passed
rm -f "$marker"

for preset in release wasm sanitize tsan win32; do
  echo "=== $preset"
  started=$SECONDS
  cmake --preset "$preset" -DPAK_WERROR=ON -DPAK_BUILD_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  echo "=== $preset: $((SECONDS - started)) s"
done

# The Windows stage counts only if Wine really ran the suites.
ran=$(ctest --test-dir build/win32 -N | sed -n 's/^Total Tests: //p')
if [ "${ran:-0}" -gt 0 ]; then
  touch "$marker"
fi
echo "All presets passed (Windows tests under Wine: $ran)."
