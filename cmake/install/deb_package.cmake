# The Debian packages, built with `cpack -G DEB` in the build directory (or
# `make deb`), split as Debian splits a library:
#
#   libzepslcan1     the shared library and its SONAME link (the package is
#                    named after the SONAME, so a later ABI can sit beside it)
#   libzepslcan-dev  the header, the development link libzepslcan.so, the
#                    pkg-config file, the CMake package, documents, examples
#   zepslcan-tools   zepcan and zepslcan-sim with their man pages
#
# and the debug symbols of each apart, in <package>-dbgsym_*.ddeb. Run-time
# dependencies come from the binaries (dpkg-shlibdeps); the library ships a
# shlibs file and an ldconfig trigger instead of maintainer scripts
# (deb_finish.cmake mends what CPack does otherwise).
set(CPACK_PACKAGE_NAME zepslcan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zepslcan")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zepslcan maintainers <maintainers@users.noreply.c-seed-38593609.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The binaries are stripped; their debug information and symbols go into
# the -dbgsym packages, found through the build id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzepslcan1)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzepslcan-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zepslcan-tools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The development link and files match exactly this build of the library.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzepslcan1 (= ${PROJECT_VERSION})")
# dpkg-shlibdeps finds zepcan's library in the library package's staging
# tree (it knows no package of it); the dependency on that package is named.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzepslcan1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${PROJECT_BINARY_DIR}/_CPack_Packages/Linux/DEB/zepslcan-${PROJECT_VERSION}-Linux/runtime/usr/${CMAKE_INSTALL_LIBDIR}")

set(zep_about "zepslcan reaches CAN buses through adapters that speak the SLCAN ASCII
protocol over USB-serial (FTDI, CDC-ACM) or serial links: it opens adapters,
sets the bit rate, sends and receives frames with filters, callbacks and
event objects, follows adapters being plugged in and out, and writes a trace
log.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "driver library for serial-line (SLCAN) CAN adapters
${zep_about}
.
This package holds the shared library.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for SLCAN CAN adapters - development files
${zep_about}
.
This package holds the C header, the development link, the pkg-config file
and the CMake package, with the documentation and the example programs.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tool and simulated adapter for SLCAN CAN adapters
${zep_about}
.
This package holds zepcan, which lists adapters and dumps, sends, generates
and replays frames in the manner of can-utils, and zepslcan-sim, a simulated
SLCAN adapter on a pseudo-terminal for trying applications without hardware.")

# Each package's copyright file and changelog, and the library's ldconfig
# trigger. Only the packages install them (EXCLUDE_FROM_ALL), not a plain
# `make install`.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog VERBATIM)
add_custom_target(zep_deb_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog.gz)
foreach(comp runtime dev tools)
  string(TOUPPER ${comp} COMP)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${COMP}_PACKAGE_NAME}
    COMPONENT ${comp} EXCLUDE_FROM_ALL)
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_finish.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
