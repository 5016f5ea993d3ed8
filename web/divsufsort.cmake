# libdivsufsort for the page's Cocotte encoder, built with emscripten from
# Debian's source package at configure time, into the build tree only:
#  - `apt-get source --download-only libdivsufsort` fetches the .dsc, the
#    upstream tarball and Debian's changes; apt checks each file against the
#    hashes of the signed Sources index, as for any package it installs
#    (scripts/setup.sh web adds the deb-src entry that needs);
#  - `dpkg-source -x` unpacks them with Debian's patches applied;
#  - the library's own CMake project builds it as a static library with the
#    same toolchain file and installs it below build/wasm/deps/divsufsort/.
# A second configure reuses the installed library; removing
# build/wasm/deps/ fetches and builds it again.
#
# Sets PAK_DIVSUFSORT_PREFIX and makes pkg-config find the library there,
# so that pakwrite/ links it as natively (pkg_check_modules).

set(PAK_DIVSUFSORT_PREFIX ${CMAKE_BINARY_DIR}/deps/divsufsort)
set(divsufsort_work ${CMAKE_BINARY_DIR}/deps/divsufsort-build)

function(pak_divsufsort_step what)
  execute_process(COMMAND ${ARGN}
    WORKING_DIRECTORY ${divsufsort_work}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(APPEND ${divsufsort_work}/steps.log "=== ${what}\n${output}\n")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "libdivsufsort for the page: ${what} failed (${result}):\n${output}")
  endif()
endfunction()

if(NOT EXISTS ${PAK_DIVSUFSORT_PREFIX}/lib/libdivsufsort.a)
  find_program(PAK_APT_GET apt-get REQUIRED)
  find_program(PAK_DPKG_SOURCE dpkg-source REQUIRED)
  file(REMOVE_RECURSE ${divsufsort_work} ${PAK_DIVSUFSORT_PREFIX})
  file(MAKE_DIRECTORY ${divsufsort_work})
  execute_process(COMMAND apt-cache showsrc libdivsufsort OUTPUT_VARIABLE records ERROR_QUIET)
  if(NOT records MATCHES "Package: libdivsufsort")
    message(FATAL_ERROR "apt knows no source package libdivsufsort: the page's build fetches it with "
                        "apt-get source, which needs a deb-src entry (run scripts/setup.sh web as root)")
  endif()
  pak_divsufsort_step("apt-get source" ${PAK_APT_GET} source --download-only -q libdivsufsort)
  file(GLOB dsc ${divsufsort_work}/libdivsufsort_*.dsc)
  list(LENGTH dsc dsc_count)
  if(NOT dsc_count EQUAL 1)
    message(FATAL_ERROR "apt-get source libdivsufsort left ${dsc_count} .dsc files in ${divsufsort_work}")
  endif()
  pak_divsufsort_step("dpkg-source -x" ${PAK_DPKG_SOURCE} -x ${dsc} source)
  get_filename_component(dsc_name ${dsc} NAME)
  # -Wno-dev: the library's CMakeLists predates the policies CMake now warns about.
  pak_divsufsort_step("configuring ${dsc_name}" ${CMAKE_COMMAND} -S source -B build -Wno-dev
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX=${PAK_DIVSUFSORT_PREFIX})
  pak_divsufsort_step("building ${dsc_name}" ${CMAKE_COMMAND} --build build -j 2 --target install)
  file(WRITE ${PAK_DIVSUFSORT_PREFIX}/SOURCE "${dsc_name}\n")
  message(STATUS "libdivsufsort for the page: built from Debian's ${dsc_name}")
endif()

# pakwrite/ finds it as natively; the toolchain file confines every search
# to its roots, so the prefix becomes one of them.
set(ENV{PKG_CONFIG_LIBDIR} ${PAK_DIVSUFSORT_PREFIX}/lib/pkgconfig)
list(APPEND CMAKE_FIND_ROOT_PATH ${PAK_DIVSUFSORT_PREFIX})
