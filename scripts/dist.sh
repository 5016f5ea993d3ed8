#!/usr/bin/env bash
# The Windows release (make dist): pak.exe from the win64 preset, the two
# plug-in modules from the win32 preset, and the README, in
# build/dist/pak-VERSION-windows/ and zipped beside it as
# build/dist/pak-VERSION-windows.zip. Builds what it needs first; the
# version is the project version in CMakeLists.txt, as pak --version says.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh windows
version=$(sed -n 's/^project(pakspi VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
done
cmake --build --preset win64 --target pak
cmake --build --preset win32 --target pakread wbmread

name=pak-$version-windows
dist=build/dist/$name
rm -rf "$dist" "$dist.zip"
mkdir -p "$dist"
# The tool without its symbol table (a third of its size); the modules as
# they were built and tested.
x86_64-w64-mingw32-strip -o "$dist/pak.exe" build/win64/cli/pak.exe
cp build/win32/pakread/pakread.spi build/win32/wbmread/wbmread.spi README.md "$dist/"
(cd build/dist && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "build/dist/$name.zip:"
(cd build/dist && cmake -E tar tvf "$name.zip")
