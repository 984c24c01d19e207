# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model):
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# Programs built here run on Linux under Wine (wine64), which ctest uses to
# run the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LP_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${LP_MINGW_TRIPLE}-dlltool)

# Headers and libraries of the target come from the cross compiler's own tree;
# programs that run during the build come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${LP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and test discovery run through Wine (wine-run.sh says and
# repeats a run that Wine ended before the program wrote anything).
find_program(LP_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(LP_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${LP_WINE64})
endif()
