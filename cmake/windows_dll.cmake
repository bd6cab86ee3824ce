# The Windows DLL: zepslcan.dll with the 56 names of zepslcan.def, undecorated
# (--kill-at), and its import library libzepslcan.dll.a. The C++ runtime,
# libgcc and winpthreads are linked in, so the DLL needs only system DLLs.
# Included from src/CMakeLists.txt.
target_compile_definitions(zepslcan_internal PUBLIC ZEP_EXPORT= _WIN32_WINNT=0x0601)
target_link_libraries(zepslcan_internal PUBLIC setupapi cfgmgr32 user32)

set(ZEP_DEF ${PROJECT_SOURCE_DIR}/cmake/zepslcan.def)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  # 64-bit Windows has one calling convention and no decoration.
  set(ZEP_DEF ${CMAKE_CURRENT_BINARY_DIR}/zepslcan64.def)
  file(READ ${PROJECT_SOURCE_DIR}/cmake/zepslcan.def ZEP_DEF_TEXT)
  string(REGEX REPLACE "@[0-9]+" "" ZEP_DEF_TEXT "${ZEP_DEF_TEXT}")
  file(WRITE ${ZEP_DEF} "${ZEP_DEF_TEXT}")
endif()

add_library(zepslcan SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp ${ZEP_DEF})
target_link_libraries(zepslcan PRIVATE
  -Wl,--whole-archive zepslcan_internal -Wl,--no-whole-archive)
target_link_options(zepslcan PRIVATE -static -Wl,--kill-at -Wl,--no-undefined)
set_target_properties(zepslcan PROPERTIES PREFIX "" LINK_DEPENDS ${ZEP_DEF})
target_include_directories(zepslcan PUBLIC ${PROJECT_SOURCE_DIR}/include)

# The linker's own import library would carry the names as --kill-at leaves
# them (_CanInitDriver); a stdcall caller compiled with the header asks for
# _CanInitDriver@4. dlltool -k makes one that keeps the decorated symbols
# and binds them to the undecorated export names.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  find_program(ZEP_DLLTOOL NAMES ${CMAKE_DLLTOOL} ${ZEP_MINGW_PREFIX}-dlltool REQUIRED)
  add_custom_command(TARGET zepslcan POST_BUILD
    COMMAND ${ZEP_DLLTOOL} -k -d ${ZEP_DEF} -D zepslcan.dll -l $<TARGET_LINKER_FILE:zepslcan>
    VERBATIM)
endif()
