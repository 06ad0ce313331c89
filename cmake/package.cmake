# The Debian package: `cpack -G DEB` in a build tree (scripts/package.sh) packs what
# `cmake --install` puts under /usr.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Pelmor)
set(CPACK_PACKAGE_CONTACT "${PELMOR_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PELMOR_SERVICE_ORIGIN}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop program for the Pelmor AI engineering service")
# Lines of the long description as Debian shows them, each below 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Pelmor is a hosted service in which you chat with AI engineers that plan and"
    "build software. This program gives its web application a window of its own on"
    "the Linux desktop, with a tray icon, desktop notifications and pelmor: links,"
    "and can serve the engineers as a build runner on this computer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are those of the libraries the program links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tray icon's library is opened at run time; without it the program runs without a tray.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libayatana-appindicator3-1)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
