# `make dist-windows`: the zip a Windows user takes, built by the target
# dist in the Windows build folder: the DLL with its import library and
# .def, the header, zepcan.exe, the examples, the python-can interface and
# docs/windows/README.txt. The binaries are stripped (the build keeps its
# debug information). Included from the top-level CMakeLists.txt.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZEP_DIST_NAME zepslcan-${PROJECT_VERSION}-win64)
  set(zep_dist_def ${CMAKE_BINARY_DIR}/src/zepslcan64.def)
else()
  set(ZEP_DIST_NAME zepslcan-${PROJECT_VERSION}-win32)
  set(zep_dist_def ${PROJECT_SOURCE_DIR}/cmake/zepslcan.def)
endif()
set(ZEP_DIST_ZIP ${CMAKE_BINARY_DIR}/${ZEP_DIST_NAME}.zip)
set(zep_stage ${CMAKE_BINARY_DIR}/dist)
set(zep_dir ${zep_stage}/${ZEP_DIST_NAME})
set(VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/docs/windows/README.txt ${CMAKE_BINARY_DIR}/dist-README.txt @ONLY)
file(GLOB zep_dist_examples ${PROJECT_SOURCE_DIR}/docs/examples/*.c ${PROJECT_SOURCE_DIR}/docs/examples/*.log)
file(GLOB zep_dist_python ${PROJECT_SOURCE_DIR}/python/can_zepslcan/*.py)
add_custom_command(OUTPUT ${ZEP_DIST_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zep_stage} ${ZEP_DIST_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zep_dir}/include ${zep_dir}/examples
          ${zep_dir}/python/can_zepslcan
  COMMAND ${CMAKE_STRIP} -o ${zep_dir}/zepslcan.dll $<TARGET_FILE:zepslcan>
  COMMAND ${CMAKE_STRIP} -o ${zep_dir}/zepcan.exe $<TARGET_FILE:zepcan>
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:zepslcan> ${zep_dir}/libzepslcan.dll.a
  COMMAND ${CMAKE_COMMAND} -E copy ${zep_dist_def} ${zep_dir}/zepslcan.def
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/dist-README.txt ${zep_dir}/README.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/zepslcan.h ${zep_dir}/include/
  COMMAND ${CMAKE_COMMAND} -E copy ${zep_dist_examples} ${zep_dir}/examples/
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/python/pyproject.toml ${zep_dir}/python/
  COMMAND ${CMAKE_COMMAND} -E copy ${zep_dist_python} ${zep_dir}/python/can_zepslcan/
  COMMAND ${CMAKE_COMMAND} -E chdir ${zep_stage}
          ${CMAKE_COMMAND} -E tar cf ${ZEP_DIST_ZIP} --format=zip ${ZEP_DIST_NAME}
  DEPENDS zepslcan zepcan ${CMAKE_BINARY_DIR}/dist-README.txt ${zep_dist_examples} ${zep_dist_python}
          ${PROJECT_SOURCE_DIR}/include/zepslcan.h
  VERBATIM)
# Part of every Windows build, so that its tests check the zip.
add_custom_target(dist ALL DEPENDS ${ZEP_DIST_ZIP})
