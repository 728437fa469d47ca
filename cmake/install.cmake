# What `make install` and the Debian package put in place: the kvr program,
# its manual page and an example configuration. The test server, the tests
# and the benchmarks are never installed.
include(GNUInstallDirs)

install(TARGETS kvr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/kvr.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/examples/config.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Installing builds only what is installed (kvr), not every target of the
# tree: the packaging step builds kvr itself first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# `cpack -G DEB` in the build tree: kvr_<version>_<arch>.deb. Its Depends
# line comes from dpkg-shlibdeps, which reads the shared libraries kvr
# needs (OpenSSL and the C library when the C++ libraries are linked in).
set(CPACK_PACKAGE_NAME kvr)
set(CPACK_PACKAGE_VENDOR "kvr developers")
set(CPACK_PACKAGE_CONTACT "kvr developers <kvr@example.com>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "migrates contacts, calendars, tasks and notes to a Zykora server")
# The long description, under the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kvr copies one mail user's contacts, contact groups, calendar events,\n\
tasks and notes from a Kerio Connect or CommuniGate Pro server to a\n\
Zykora groupware server, over IMAP on both sides. Reruns copy only what\n\
changed. It migrates one user at a time or a queue of users in the\n\
background, dumps and loads items as files, and verifies the target\n\
read-only.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY kvr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
