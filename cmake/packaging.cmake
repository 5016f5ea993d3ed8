# What `cmake --install` puts where, and the Debian package (`make deb`):
#   bin/pak                                      the tool
#   lib/pakspi/pakread.spi, wbmread.spi          the modules, for native hosts
#   share/man/man1/pak.1.gz                      the man page
#   share/bash-completion/completions/pak        bash completion
#   share/zsh/site-functions/_pak                zsh completion
#   share/doc/pak/README.md                      the README
# The package's dependencies are computed from the installed binaries by
# dpkg-shlibdeps, not listed by hand.
include(GNUInstallDirs)
install(TARGETS pak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pakread wbmread LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/pakspi)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pak)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pak)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "pakspi developers <pakspi@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list, extract, convert, create and repack PAK archives and WBM images")
set(CPACK_PACKAGE_DESCRIPTION
    "pak reads and writes the PAK archives and WBM palette images of one game engine: list, test, extract, cat, convert images both ways, create archives and repack edited files into them. The package also holds the two plug-in modules built for Linux hosts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
