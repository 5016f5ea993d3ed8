#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from the build
# tree, unpacked into a throwaway root (dpkg -x, no system change), and the
# tool run from there. Its dependencies must have been computed.
# usage: deb_test.sh BUILD_DIR FOLDER
set -euo pipefail
build=$1 folder=$2
rm -rf "$folder" && mkdir -p "$folder"
cpack --config "$build/CPackConfig.cmake" -B "$folder" >/dev/null
deb=$(ls "$folder"/pak_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$folder/files"
for wanted in ./usr/bin/pak ./usr/share/man/man1/pak.1.gz ./usr/share/bash-completion/completions/pak \
  ./usr/share/zsh/site-functions/_pak ./usr/share/doc/pak/README.md ./usr/lib/pakspi/pakread.spi \
  ./usr/lib/pakspi/wbmread.spi; do
  grep -qx "$wanted" "$folder/files" || { echo "missing from the package: $wanted"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libpng16-16 libimagequant0 libdivsufsort3; do
  [[ $depends == *"$library"* ]] || { echo "Depends lacks $library: $depends"; exit 1; }
done
dpkg -x "$deb" "$folder/root"
version=$("$folder/root/usr/bin/pak" --version)
[[ $version == "pak $(dpkg-deb -f "$deb" Version)" ]] || { echo "pak --version says '$version'"; exit 1; }
echo "$deb: $version; Depends: $depends"
