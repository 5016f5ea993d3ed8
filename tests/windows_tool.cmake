# The Windows stage of the tool (the win64 preset): the CLI suites of the
# native build (PAK_NATIVE_BUILD, the release preset's tree) run against
# pak.exe under 64-bit Wine, with the same expectations as natively, through
# a script that the suites take as their tool (PAK_TOOL). What Windows lacks
# or Wine cannot show is skipped there with the reason (PAK_UNDER_WINE).
# Beside them: pak.exe imports nothing but Windows system DLLs, and the
# cross check of the native tool against pak.exe.
set(PAK_NATIVE_BUILD ${PROJECT_SOURCE_DIR}/build/release CACHE PATH
    "The native build whose CLI test programs run against pak.exe")
find_program(PAK_WINE NAMES wine wine-stable REQUIRED)
find_program(PAK_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)

# One 64-bit prefix for pak.exe (the modules' prefixes stay 32-bit).
# LC_ALL=C.UTF-8: under LC_ALL=C Wine strips the high bit of non-ASCII
# arguments.
set(prefix ${CMAKE_BINARY_DIR}/wine)
file(MAKE_DIRECTORY ${prefix})
set(PAK_WINE_ENV WINEPREFIX=${prefix} WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= LC_ALL=C.UTF-8)
add_test(NAME wineprefix_win64 COMMAND ${CMAKE_COMMAND} -E env ${PAK_WINE_ENV} ${PAK_WINE} wineboot --init)
set_tests_properties(wineprefix_win64 PROPERTIES FIXTURES_SETUP wine_win64 RUN_SERIAL TRUE)

set(wrapper ${CMAKE_BINARY_DIR}/pak-wine)
list(JOIN PAK_WINE_ENV " " exports)
file(GENERATE OUTPUT ${wrapper}
     CONTENT "#!/bin/sh\n# pak.exe under 64-bit Wine, for the CLI suites (PAK_TOOL).\nexport ${exports}\nexec ${PAK_WINE} $<TARGET_FILE:pak> \"$@\"\n"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The suites are the release preset's programs: said plainly when missing.
set(suites cli_test cli_extract_test cli_roundtrip_test cli_image_test cli_hardening_test wbmread_cli_test
           cli_cross_test)
set(programs)
foreach(suite ${suites})
  list(APPEND programs ${PAK_NATIVE_BUILD}/tests/${suite})
endforeach()
add_test(NAME native_suites_built
         COMMAND sh -c "for f; do [ -x \"$f\" ] || { echo \"$f is missing: build the release preset first (cmake --build --preset release)\"; exit 1; }; done"
                 sh ${programs} ${PAK_NATIVE_BUILD}/cli/pak)
set_tests_properties(native_suites_built PROPERTIES FIXTURES_SETUP native_suites)

set(tmp ${CMAKE_CURRENT_BINARY_DIR}/tmp)
file(MAKE_DIRECTORY ${tmp})
# The suites' own split: tests named Jst or Cp932 run in UTC+9; none of the
# CLI suites has such a test that runs the tool, so all run in UTC here,
# and the cross check in UTC+9 (times stored and read on both sides).
foreach(suite ${suites})
  set(zone UTC)
  if(suite STREQUAL cli_cross_test)
    set(zone JST-9)
  endif()
  add_test(NAME ${suite}_wine COMMAND ${PAK_NATIVE_BUILD}/tests/${suite} --gtest_filter=-*Jst*:*Cp932*)
  set_tests_properties(${suite}_wine PROPERTIES
    FIXTURES_REQUIRED "wine_win64;native_suites"
    ENVIRONMENT "PAK_TOOL=${wrapper};PAK_UNDER_WINE=1;PAK_TEST_TMPDIR=${tmp};PAK_NATIVE_TOOL=${PAK_NATIVE_BUILD}/cli/pak;TZ=${zone}")
endforeach()

# pak.exe runs from an unpacked zip on any Windows: it imports Windows'
# own DLLs only (the runtime linked in) and exports nothing.
add_test(NAME pak_exe_pe_tables
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${PAK_OBJDUMP} -DMODULE=$<TARGET_FILE:pak> -DEXPORTS=
                 -DIMPORTS=KERNEL32.dll,msvcrt.dll -P ${CMAKE_CURRENT_SOURCE_DIR}/check_pe_tables.cmake)
