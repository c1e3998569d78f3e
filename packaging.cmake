# Installation of the manual page and the documents, and the Debian package.

# The documents as they sit in the source tree; the PNGs are performance.md's
# pictures. The example tree goes under the documentation directory, where
# the manual page's EXAMPLES and the README send the reader.
file(GLOB KORMIX_DOCUMENTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${KORMIX_DOCUMENTS} ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  PATTERN .gitattributes EXCLUDE)

# The README, the manual page and the changelog are written at install time:
# their text depends on the installation (see packaging/install_docs.cmake).
# gzip -9n gives the same bytes for the same text; without gzip the manual
# page is installed uncompressed and the changelog as it is.
find_program(KORMIX_GZIP gzip)
mark_as_advanced(KORMIX_GZIP)
install(CODE "
  set(kormix_source_dir [[${PROJECT_SOURCE_DIR}]])
  set(kormix_docdir [[${CMAKE_INSTALL_DOCDIR}]])
  set(kormix_mandir [[${CMAKE_INSTALL_MANDIR}]])
  set(kormix_gzip [[${KORMIX_GZIP}]])
  include([[${PROJECT_SOURCE_DIR}/packaging/install_docs.cmake]])")

# The changelog's newest entry names the version being built, so the package
# and its changelog never disagree.
file(READ ${PROJECT_SOURCE_DIR}/packaging/debian/changelog KORMIX_CHANGELOG_TOP LIMIT 200)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
string(REGEX MATCH "^kormix \\(([^)]*)\\)" KORMIX_CHANGELOG_TOP "${KORMIX_CHANGELOG_TOP}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is for version \"${CMAKE_MATCH_1}\", "
    "the project is version ${PROJECT_VERSION}; add an entry for it")
endif()

# A placeholder: whoever distributes the package sets their own.
set(KORMIX_MAINTAINER "kormix developers <kormix@example.org>" CACHE STRING
  "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME kormix)
set(CPACK_PACKAGE_VENDOR "kormix developers")
set(CPACK_PACKAGE_CONTACT "${KORMIX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "delete the listed files that are empty, and delete them again later")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "kormix reads file names from Files.lst, deletes each listed file whose"
  "length is 0 and records every deleted name in filekill.lst; kormix /D"
  "later deletes every file or pattern recorded there, then the list itself."
  "It is a faithful POSIX re-implementation of an MS-DOS cleanup utility:"
  "the same list files byte for byte, the same messages, the same modes,"
  "exit code 0 on every end.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with the real prefix and DESTDIR, so what is written at
# install time names /usr, not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORMIX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
