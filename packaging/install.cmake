# Installing like a Linux desktop program: the program in bin/, a desktop entry
# named for the identifier, the icons in the freedesktop hicolor theme; and a
# Debian package made by CPack whose dependencies dpkg-shlibdeps reads off the
# program's libraries.

include(GNUInstallDirs)

# The names (VORLEN_PRODUCT_NAME, VORLEN_APP_ID, VORLEN_PACKAGE_NAME,
# VORLEN_PACKAGE_DESCRIPTION) come from backend/config/app.json.

install(TARGETS vorlen-downloader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${CMAKE_SOURCE_DIR}/packaging/vorlen.media-downloader.desktop.in
               ${CMAKE_BINARY_DIR}/generated/${VORLEN_APP_ID}.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/${VORLEN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# What a Debian package documents: the copyright, the changelog that a native
# package (its version has no Debian revision) names changelog.gz, and a manual
# page. The date honours SOURCE_DATE_EPOCH, and gzip leaves out its own time
# stamp, so the package builds the same again.
set(VORLEN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VORLEN_PACKAGE_NAME})
string(TIMESTAMP VORLEN_COPYRIGHT_YEAR "%Y" UTC)
string(TIMESTAMP VORLEN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in
               ${CMAKE_BINARY_DIR}/generated/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in
               ${CMAKE_BINARY_DIR}/generated/changelog @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/vorlen-downloader.1.in
               ${CMAKE_BINARY_DIR}/generated/vorlen-downloader.1 @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(VORLEN_GZIPPED)
foreach(file IN ITEMS changelog vorlen-downloader.1)
  set(plain ${CMAKE_BINARY_DIR}/generated/${file})
  add_custom_command(OUTPUT ${plain}.gz COMMAND ${GZIP_PROGRAM} -9nc ${plain} > ${plain}.gz
                     DEPENDS ${plain} COMMENT "Compressing ${file}")
  list(APPEND VORLEN_GZIPPED ${plain}.gz)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${VORLEN_GZIPPED})
# Whatever builds the program can package it.
add_dependencies(vorlen-downloader package_docs)
install(FILES ${CMAKE_BINARY_DIR}/generated/copyright ${CMAKE_BINARY_DIR}/generated/changelog.gz
        DESTINATION ${VORLEN_DOC_DIR})
install(FILES ${CMAKE_BINARY_DIR}/generated/vorlen-downloader.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The bundle icons, each at the size its picture has.
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" parts "${icon}")
  list(GET parts 0 file)
  list(GET parts 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/backend/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${VORLEN_APP_ID}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VORLEN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${VORLEN_PUBLISHER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VORLEN_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${VORLEN_PACKAGE_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORLEN_PUBLISHER} <${VORLEN_MAINTAINER_EMAIL}>")
# The long description, under the summary (CPACK_PACKAGE_DESCRIPTION_SUMMARY).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Downloads a complete local copy of everything a studio has published on the
Vorlen media-hosting service (the videos, audios and documents of its postings,
their artwork, or the studio's file list) into a folder of the user's choice.
Downloads resume after pauses, network failures and restarts.")
# The shipped program carries no symbols.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
