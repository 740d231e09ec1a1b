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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORLEN_PUBLISHER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
