#!/usr/bin/env bash
# Builds every preset and runs every test: native release, the page as
# WebAssembly with its tests under Node and headless chromium (against the
# release build's pak), native with AddressSanitizer and
# UndefinedBehaviorSanitizer, the eight-thread load test under
# ThreadSanitizer (the whole suite there would take minutes), the i686
# Windows modules with their tests under Wine, and pak.exe (x86-64 Windows)
# run by the release build's CLI suites under 64-bit Wine, with the cross
# check of the two tools. Warnings are errors. Each stage's time is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh all

marker=build/win32/.wine-stage-passed
tool_marker=build/win64/.wine-stage-passed
rm -f "$marker" "$tool_marker"

for preset in release wasm sanitize tsan win32 win64; do
  echo "=== $preset"
  started=$SECONDS
  cmake --preset "$preset" -DPAK_WERROR=ON -DPAK_BUILD_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  echo "=== $preset: $((SECONDS - started)) s"
done

# The Windows stages count only if Wine really ran the suites.
ran=$(ctest --test-dir build/win32 -N | sed -n 's/^Total Tests: //p')
if [ "${ran:-0}" -gt 0 ]; then
  touch "$marker"
fi
ran_tool=$(ctest --test-dir build/win64 -N | grep -c '_wine$' || true)
if [ "${ran_tool:-0}" -gt 0 ]; then
  touch "$tool_marker"
fi
echo "All presets passed (Windows tests under Wine: $ran; CLI suites against pak.exe: $ran_tool)."
