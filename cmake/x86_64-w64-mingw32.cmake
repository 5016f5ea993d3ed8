# Cross build of the pak tool for 64-bit Windows (pak.exe) with the
# MinGW-w64 "-posix" compilers (std::thread-capable runtime). Searches stay
# inside the MinGW sysroot (zlib from libz-mingw-w64-dev) and PAK_WINDOWS_DEPS,
# where scripts/windows_deps.sh puts the libraries it builds from Debian's
# source packages (libpng, libdivsufsort, libimagequant) and a staged copy of
# CLI11; nothing is taken from the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(PAK_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PAK_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot holds libz.a and libz.dll.a: a static program links the first.
set(ZLIB_USE_STATIC_LIBS ON)
