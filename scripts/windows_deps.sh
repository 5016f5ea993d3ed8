#!/usr/bin/env bash
# Builds the libraries that pak.exe links besides the MinGW runtime and zlib
# (libz-mingw-w64-dev), as static libraries for x86_64-w64-mingw32, from
# Debian's source packages, into build/win64-deps/ (the win64 preset's
# PAK_WINDOWS_DEPS):
#   libpng1.6       PNG reading and writing
#   libdivsufsort   the Cocotte encoder's suffix sorting
#   libimagequant   pak image --quantize (2.x, plain C)
# `apt-get source --download-only` fetches each .dsc with its tarballs and
# checks every file against the hashes of the signed Sources index (setup.sh
# adds the deb-src entry this needs); `dpkg-source -x` unpacks it with
# Debian's patches applied. CLI11 (header-only) is staged beside them, so
# that its CMake config does not put /usr/include on a MinGW compile line.
# Runs once: a second call finds build/win64-deps/SOURCES and returns;
# removing build/win64-deps/ builds everything again.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=$PWD/build/win64-deps
work=$PWD/build/win64-deps-work
toolchain=$PWD/cmake/x86_64-w64-mingw32.cmake
[ -f "$prefix/SOURCES" ] && exit 0

rm -rf "$prefix" "$work"
mkdir -p "$prefix" "$work"
cd "$work"
log=$work/steps.log
step() {
  local what=$1
  shift
  echo "=== $what" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "windows_deps.sh: $what failed; see $log" >&2
    tail -20 "$log" >&2
    exit 1
  fi
}

# apt-get source of the newest version of package that the archive still
# serves: a security update's source is sometimes listed before it can be
# fetched (404), and then the version before it is taken.
fetch() {
  local package=$1 version
  for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -Vru); do
    if apt-get source --download-only -q "$package=$version" >>"$log" 2>&1; then
      ls "${package}_${version#*:}.dsc"
      return 0
    fi
    echo "windows_deps.sh: $package $version could not be fetched; trying an older version" >&2
  done
  echo "windows_deps.sh: no source of $package could be fetched (is there a deb-src entry? run scripts/setup.sh as root)" >&2
  exit 1
}

configure() {
  local source=$1
  shift
  step "configure $source" cmake -S "$source" -B "$source-build" -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DPAK_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
}

sources=()
for package in libdivsufsort libpng1.6 libimagequant; do
  dsc=$(fetch "$package")
  step "dpkg-source -x $dsc" dpkg-source -x "$dsc" "$package"
  sources+=("$dsc")
done

configure libdivsufsort -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF
step "build libdivsufsort" cmake --build libdivsufsort-build -j 2 --target install

configure libpng1.6 -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF
step "build libpng1.6" cmake --build libpng1.6-build -j 2 --target install

# Its CMakeLists installs a shared library without a Windows RUNTIME
# destination, so only the static library is built and put in place by
# hand (LIB_INSTALL_DIR only satisfies its install rules), with a
# pkg-config file like the one it would install. No OpenMP:
# the program would need the MinGW libgomp DLL.
configure libimagequant -DCMAKE_DISABLE_FIND_PACKAGE_OpenMP=ON -DLIB_INSTALL_DIR=lib
step "build libimagequant" cmake --build libimagequant-build -j 2 --target imagequant_a
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
cp libimagequant/libimagequant.h "$prefix/include/"
cp libimagequant-build/libimagequant_a.a "$prefix/lib/libimagequant.a"
cat >"$prefix/lib/pkgconfig/imagequant.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: imagequant
Description: libimagequant built for x86_64-w64-mingw32 from Debian's source package
Version: $(cat libimagequant/version.txt)
Libs: -L\${libdir} -limagequant
Cflags: -I\${includedir}
EOF

# CLI11's config computes its prefix from where it lies.
mkdir -p "$prefix/share/cmake"
cp -r /usr/include/CLI "$prefix/include/"
cp -r /usr/share/cmake/CLI11 "$prefix/share/cmake/"

printf '%s\n' "${sources[@]}" >"$prefix/SOURCES"
cd ..
rm -rf "$work"
echo "windows_deps.sh: built $(tr '\n' ' ' <"$prefix/SOURCES")into build/win64-deps"
