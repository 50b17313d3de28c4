# Cross-compiling for Windows with Debian's mingw-w64 toolchains, 64-bit
# (g++-mingw-w64-x86-64, the default) or 32-bit (g++-mingw-w64-i686), chosen by the triplet:
#   cmake -S windows -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/mingw-w64.cmake
#     [-DMINGW_TRIPLET=i686-w64-mingw32]          (from the top of the tree)
set(CMAKE_SYSTEM_NAME Windows)

set(MINGW_TRIPLET x86_64-w64-mingw32 CACHE STRING
    "Target triplet of the mingw-w64 toolchain: x86_64-w64-mingw32 or i686-w64-mingw32")
if(MINGW_TRIPLET MATCHES "^(x86_64|i686)-w64-mingw32$")
  set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})
else()
  message(FATAL_ERROR "MINGW_TRIPLET is ${MINGW_TRIPLET}: x86_64-w64-mingw32 or i686-w64-mingw32")
endif()
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
find_program(MINGW_DLLTOOL ${MINGW_TRIPLET}-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
