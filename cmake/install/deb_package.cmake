# The Debian package, built with `cpack -G DEB` in the build directory (or
# `make deb`): everything the install rules install, in one package. Its
# run-time dependencies are computed from the binaries (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME zepslcan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zepslcan")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver library for serial-line (SLCAN) CAN adapters")
set(CPACK_PACKAGE_DESCRIPTION
  "zepslcan reaches CAN buses through adapters that speak the SLCAN ASCII protocol \
over USB-serial (FTDI, CDC-ACM) or serial links: open adapters, set the bit rate, \
send and receive frames with filters, callbacks and event objects, hot-plug, and \
a trace log. The package holds the shared library with its C header, pkg-config \
file and CMake package, the command-line tool zepcan and the simulated adapter \
zepslcan-sim.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zepslcan maintainers <maintainers@users.noreply.c-seed-38593609.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# zepcan needs the package's own library: dpkg-shlibdeps looks for it here.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
