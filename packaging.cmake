# Installation of the manual page and the documents, and the Debian package.

install(FILES ${PROJECT_SOURCE_DIR}/docs/kormix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/kormix-preview.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
file(GLOB KORMIX_DOCUMENTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${KORMIX_DOCUMENTS} DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORMIX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
