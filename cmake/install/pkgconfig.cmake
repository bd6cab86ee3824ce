# Written when installing, not when configuring: `cmake --install --prefix P`
# and CPack's staging choose the prefix only then, and the file must name the
# directories the library and header really went to. Runs inside
# cmake_install.cmake; install_rules.cmake fills in the placeholders.
set(zep_prefix "${CMAKE_INSTALL_PREFIX}")
set(zep_LIBDIR "@CMAKE_INSTALL_LIBDIR@")
set(zep_INCLUDEDIR "@CMAKE_INSTALL_INCLUDEDIR@")
foreach(kind LIBDIR INCLUDEDIR)
  set(dir "${zep_${kind}}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${zep_prefix}/${dir}")
  endif()
  set(zep_${kind} "${dir}")
  # Below the prefix the file names it through ${prefix}, as is usual.
  string(REPLACE "${zep_prefix}/" "\${prefix}/" ZEP_PC_${kind} "${dir}")
endforeach()
set(ZEP_PC_PREFIX "${zep_prefix}")
set(PROJECT_VERSION "@PROJECT_VERSION@")
configure_file("@ZEP_PC_TEMPLATE@" "@ZEP_PC_STAGED@" @ONLY)
file(INSTALL DESTINATION "${zep_LIBDIR}/pkgconfig" TYPE FILE FILES "@ZEP_PC_STAGED@")
