# What `cmake --install` (and `make install`, the .deb) puts where: the
# shared library with its SONAME links, the header, the two programs, the
# man pages, the documents and examples, a pkg-config file and a CMake
# package with the imported target zepslcan::zepslcan. Tests, benchmarks
# and fuzz targets stay in the build tree. Included from the top-level
# CMakeLists.txt after the targets exist.
#
# Each file belongs to the component of the Debian package that carries it
# (deb_package.cmake): runtime (the library and its SONAME link), dev (the
# header, the development link, pkg-config and CMake files, the documents
# and examples) and tools (the programs and their pages). A plain install
# takes all three.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEP_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zepslcan)

# The programs find the library beside them (../lib) wherever the tree is
# installed; a system directory needs no search path (nor does Debian want
# one in a package).
# (The compiler's list holds the multiarch directories, the platform's the
# classic ones.)
list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" zep_system_libdir)
if(zep_system_libdir EQUAL -1)
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" zep_system_libdir)
endif()
set(ZEP_INSTALL_RPATH OFF)
if(zep_system_libdir EQUAL -1)
  file(RELATIVE_PATH zep_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(zepcan PROPERTIES INSTALL_RPATH "\$ORIGIN/${zep_bin_to_lib}")
  set(ZEP_INSTALL_RPATH ON)
endif()

install(TARGETS zepslcan EXPORT zepslcanTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zepslcan.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)
install(TARGETS zepcan zepslcan-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# Every page in docs/man, compressed as man reads it (gzip -n: the same
# bytes on every build).
file(GLOB zep_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
set(zep_man_gz "")
foreach(page ${zep_man_pages})
  get_filename_component(name ${page} NAME)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${page} ${CMAKE_CURRENT_BINARY_DIR}/man/${name}
    COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/man/${name}
    DEPENDS ${page} VERBATIM)
  list(APPEND zep_man_gz ${gz})
endforeach()
add_custom_target(zep_man_pages ALL DEPENDS ${zep_man_gz})
install(FILES ${zep_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  COMPONENT dev FILES_MATCHING PATTERN "*.c" PATTERN "*.log")

# The CMake package: relocatable, found under any prefix.
install(EXPORT zepslcanTargets NAMESPACE zepslcan:: DESTINATION ${ZEP_CMAKE_PACKAGE_DIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zepslcanConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zepslcanConfig.cmake INSTALL_DESTINATION ${ZEP_CMAKE_PACKAGE_DIR})
# 1.x keeps the ABI of libzepslcan.so.1.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zepslcanConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zepslcanConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zepslcanConfigVersion.cmake DESTINATION ${ZEP_CMAKE_PACKAGE_DIR}
  COMPONENT dev)

# pkg-config: the file is written at install time (see pkgconfig.cmake).
set(ZEP_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/zepslcan.pc.in)
set(ZEP_PC_STAGED ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zepslcan.pc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zepslcan_pkgconfig.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/zepslcan_pkgconfig.cmake COMPONENT dev)
