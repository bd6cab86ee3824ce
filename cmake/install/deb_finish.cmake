# Run by CPack after it has built the Debian packages (CPACK_POST_BUILD_
# SCRIPTS): mends two things its generator (CMake 3.25) does otherwise than
# Debian, by unpacking and packing each package again with dpkg-deb.
#
# - It writes postinst and postrm scripts that call ldconfig into a package
#   with a shared library; the library package has dpkg's ldconfig trigger
#   (cmake/install/triggers) instead, so those scripts go.
# - Its -dbgsym packages list the debug files in md5sums by their staging
#   path, and have no documentation directory: md5sums is written anew and
#   usr/share/doc/<package>-dbgsym links to the package's own, as Debian's
#   dbgsym packages do.
find_program(ZEP_DPKG_DEB dpkg-deb REQUIRED)
list(GET CPACK_PACKAGE_FILES 0 zep_first)
get_filename_component(zep_dir "${zep_first}" DIRECTORY)
file(GLOB zep_ddebs "${zep_dir}/*.ddeb")
foreach(pkgfile IN LISTS CPACK_PACKAGE_FILES zep_ddebs)
  execute_process(COMMAND ${ZEP_DPKG_DEB} -f "${pkgfile}" Package
    OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(root "${zep_dir}/_CPack_Packages/repack/${name}")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${zep_dir}/_CPack_Packages/repack")
  execute_process(COMMAND ${ZEP_DPKG_DEB} -R "${pkgfile}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS "${root}/DEBIAN/triggers")
    foreach(script postinst postrm)
      if(EXISTS "${root}/DEBIAN/${script}")
        file(READ "${root}/DEBIAN/${script}" text)
        # Only a script that does nothing but call ldconfig.
        string(REGEX REPLACE "#![^\n]*\n|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]" "" rest "${text}")
        if(rest STREQUAL "")
          file(REMOVE "${root}/DEBIAN/${script}")
        endif()
      endif()
    endforeach()
  endif()
  if(name MATCHES "^(.*)-dbgsym$")
    file(MAKE_DIRECTORY "${root}/usr/share/doc")
    file(CREATE_LINK "${CMAKE_MATCH_1}" "${root}/usr/share/doc/${name}" SYMBOLIC)
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  list(SORT files)
  set(sums "")
  foreach(f IN LISTS files)
    if(NOT f MATCHES "^DEBIAN/" AND NOT IS_SYMLINK "${root}/${f}")
      file(MD5 "${root}/${f}" sum)
      string(APPEND sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
  file(CHMOD "${root}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND ${ZEP_DPKG_DEB} --root-owner-group -Zxz -b "${root}" "${pkgfile}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
