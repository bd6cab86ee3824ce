# Shared part of the mingw toolchain files: the posix-thread flavour of the
# compilers (std::mutex and friends need it), the target's own root.
set(CMAKE_C_COMPILER ${ZEP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEP_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZEP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
