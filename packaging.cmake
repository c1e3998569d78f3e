# Installation of the manual page and the documents, and the Debian package.

# The users' documents as they sit in the source tree; the PNGs are
# performance.md's pictures. architecture.md stays in the source tree: it is
# a guide to the source files, of no use without them. The example tree goes
# under the documentation directory, where the manual page's EXAMPLES and the
# README send the reader; its README is written at install time (below).
set(KORMIX_DOCUMENTS usage.md names.md performance.md)
list(TRANSFORM KORMIX_DOCUMENTS PREPEND ${PROJECT_SOURCE_DIR}/docs/)
file(GLOB KORMIX_PICTURES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${KORMIX_DOCUMENTS} ${KORMIX_PICTURES} ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  PATTERN .gitattributes EXCLUDE
  REGEX "/examples/README\\.md$" EXCLUDE)

# A placeholder: whoever distributes the package sets their own. It names
# the package's maintainer and the changelog's, in Debian's "Name <address>".
set(KORMIX_PLACEHOLDER_MAINTAINER "kormix developers <kormix@example.org>")
set(KORMIX_MAINTAINER "${KORMIX_PLACEHOLDER_MAINTAINER}" CACHE STRING
  "Maintainer named in the Debian package and its changelog: Name <address>")
if(NOT KORMIX_MAINTAINER MATCHES "^[^<>\n]*[^<> \n] <[^<>@ \n]+@[^<> \n]+>$")
  message(FATAL_ERROR "KORMIX_MAINTAINER is \"${KORMIX_MAINTAINER}\"; it must read \"Name <address>\"")
endif()

# The READMEs, the manual pages and the changelog are written at install
# time: their text depends on the installation (see
# packaging/install_docs.cmake). gzip -9n gives the same bytes for the same
# text; without gzip the manual pages are installed uncompressed and the
# changelog as it is.
find_program(KORMIX_GZIP gzip)
mark_as_advanced(KORMIX_GZIP)
install(CODE "
  set(kormix_source_dir [[${PROJECT_SOURCE_DIR}]])
  set(kormix_docdir [[${CMAKE_INSTALL_DOCDIR}]])
  set(kormix_mandir [[${CMAKE_INSTALL_MANDIR}]])
  set(kormix_gzip [[${KORMIX_GZIP}]])
  set(kormix_maintainer [[${KORMIX_MAINTAINER}]])
  set(kormix_placeholder_maintainer [[${KORMIX_PLACEHOLDER_MAINTAINER}]])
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
  "exit code 0 on every end."
  "kormix-preview runs the same program over a file system that changes"
  "nothing and shows, line by line, what a run would delete or keep."
  "Both come with manual pages, the user documents and an example tree.")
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

# Every install into a prefix keeps the list of the files it wrote, added to
# what an earlier install there listed, in PREFIX/share/kormix, where neither
# cpack nor another install writes; packaging/uninstall.cmake removes exactly
# those. The build directory's install_manifest.txt is no guide: the next
# install or cpack run rewrites it. A staged install (DESTDIR, and so cpack)
# keeps no list: its staging directory is not where the files end up.
# This stays the last install rule, so that the list is complete.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "")
    set(kormix_record "${CMAKE_INSTALL_PREFIX}/share/kormix/install_manifest.txt")
    set(kormix_files ${CMAKE_INSTALL_MANIFEST_FILES} "${kormix_record}")
    if(EXISTS "${kormix_record}")
      file(STRINGS "${kormix_record}" kormix_earlier)
      list(APPEND kormix_files ${kormix_earlier})
    endif()
    list(REMOVE_DUPLICATES kormix_files)
    list(SORT kormix_files)
    list(JOIN kormix_files "\n" kormix_text)
    message(STATUS "Installing: ${kormix_record}")
    file(WRITE "${kormix_record}" "${kormix_text}\n")
    file(CHMOD "${kormix_record}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kormix_record}")
  endif()
]])
