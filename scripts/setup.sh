#!/usr/bin/env bash
# Installs the Debian packages the build needs. "native": compilers (clang
# with its fuzzer runtime for fuzz/) and the libraries of the native build;
# "web": emscripten, Node.js with npm, dpkg-dev and a deb-src entry (the
# wasm build fetches libdivsufsort's Debian source package with apt-get
# source and builds it with emscripten), and for the page's tests chromium,
# its driver, selenium and a Japanese font for the screenshot; "windows":
# the i686 Windows cross compilers and 32-bit Wine for the Windows modules
# and their tests, and for pak.exe the x86-64 cross compilers, zlib for
# MinGW, 64-bit Wine, and the libraries it links built from Debian's source
# packages (scripts/windows_deps.sh; apt-get source needs a deb-src entry,
# added for each deb entry when missing); "all" (default): all of these.
# As root it runs apt-get; otherwise it prints the exact commands and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

profile=${1:-all}
native=(cmake make g++ pkg-config python3 libgtest-dev googletest libgmock-dev libbenchmark-dev
        libcli11-dev libpng-dev libdivsufsort-dev libimagequant-dev scdoc dpkg-dev clang libclang-rt-14-dev)
windows=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386
         g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
         wine64 libwine:amd64 libcli11-dev dpkg-dev)
web=(emscripten nodejs dpkg-dev chromium chromium-driver python3-selenium fonts-ipafont-gothic tzdata)
# npm comes with some Node.js packages (not with Debian's, which has it apart).
command -v npm >/dev/null || web+=(npm)

case "$profile" in
  native) packages=("${native[@]}") ;;
  web) packages=(python3 "${web[@]}") ;;
  windows) packages=("${windows[@]}") ;;
  *) packages=("${native[@]}" "${web[@]}" "${windows[@]}") ;;
esac

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done

# The source packages fetched with apt-get source: libdivsufsort for the
# page (web), and windows_deps.sh's three for pak.exe.
needs_sources=false
case "$profile" in
  web) sources_wanted=(libdivsufsort) ;;
  windows | all) sources_wanted=(libpng1.6 libdivsufsort libimagequant) ;;
  *) sources_wanted=() ;;
esac
for package in "${sources_wanted[@]}"; do
  apt-cache showsrc "$package" 2>/dev/null | grep -q '^Package:' || needs_sources=true
done

if [ ${#missing[@]} -gt 0 ] || $needs_sources; then
  needs_i386=false
  for package in "${missing[@]}"; do
    case "$package" in *:i386) needs_i386=true ;; esac
  done

  if [ "$(id -u)" -ne 0 ]; then
    [ ${#missing[@]} -eq 0 ] || echo "Missing packages: ${missing[*]}" >&2
    $needs_sources && echo "Missing: apt's source indexes (a deb-src entry), for apt-get source" >&2
    echo "Run this script as root, or as root:" >&2
    $needs_i386 && echo "  dpkg --add-architecture i386 &&" >&2
    $needs_sources && echo "  (add a deb-src entry for each deb entry of your apt sources) &&" >&2
    echo "  apt-get update${missing:+ && apt-get install -y --no-install-recommends ${missing[*]}}" >&2
    exit 1
  fi

  if $needs_i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  # A deb-src entry for each deb entry: the same archive, suites and
  # Signed-By keyring, so that apt checks the sources against the same
  # signed indexes as the packages it installs.
  if $needs_sources && ! grep -rqsE '^(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    sources=$(for file in /etc/apt/sources.list.d/*.sources; do
      if [ -f "$file" ]; then sed -E 's/^Types:.*/Types: deb-src/' "$file"; echo; fi
    done)
    lines=$(for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      if [ -f "$file" ]; then sed -nE 's/^deb([[:space:]])/deb-src\1/p' "$file"; fi
    done)
    if [ -n "$sources" ]; then echo "$sources" >/etc/apt/sources.list.d/pakspi-deb-src.sources; fi
    if [ -n "$lines" ]; then echo "$lines" >/etc/apt/sources.list.d/pakspi-deb-src.list; fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# pak.exe's libraries, built once into build/win64-deps/.
if [ "$profile" = windows ] || [ "$profile" = all ]; then
  bash scripts/windows_deps.sh
fi
