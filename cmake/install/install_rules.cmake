# What `cmake --install` (and `make install`, the .deb) puts where: the
# shared library with its SONAME links, the header, the two programs, the
# man pages, the documents and examples, a pkg-config file and a CMake
# package with the imported target zepslcan::zepslcan. Tests, benchmarks
# and fuzz targets stay in the build tree. Included from the top-level
# CMakeLists.txt after the targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEP_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zepslcan)

# The programs find the library beside them (../lib) wherever the tree is
# installed; a system directory needs no search path (nor does Debian want
# one in a package).
list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" zep_system_libdir)
set(ZEP_INSTALL_RPATH OFF)
if(zep_system_libdir EQUAL -1)
  file(RELATIVE_PATH zep_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(zepcan PROPERTIES INSTALL_RPATH "\$ORIGIN/${zep_bin_to_lib}")
  set(ZEP_INSTALL_RPATH ON)
endif()

install(TARGETS zepslcan EXPORT zepslcanTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zepslcan.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zepcan zepslcan-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Every page in docs/man, looked up when installing, so a page added later
# installs without a new rule.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  FILES_MATCHING PATTERN "*.1")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  FILES_MATCHING PATTERN "*.c")

# The CMake package: relocatable, found under any prefix.
install(EXPORT zepslcanTargets NAMESPACE zepslcan:: DESTINATION ${ZEP_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zepslcanConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zepslcanConfig.cmake INSTALL_DESTINATION ${ZEP_CMAKE_PACKAGE_DIR})
# 1.x keeps the ABI of libzepslcan.so.1.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zepslcanConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zepslcanConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zepslcanConfigVersion.cmake DESTINATION ${ZEP_CMAKE_PACKAGE_DIR})

# pkg-config: the file is written at install time (see pkgconfig.cmake).
set(ZEP_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/zepslcan.pc.in)
set(ZEP_PC_STAGED ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zepslcan.pc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zepslcan_pkgconfig.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/zepslcan_pkgconfig.cmake)
