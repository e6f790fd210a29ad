# Cross-compiles for Windows (i686) with MinGW-w64 (posix thread model).
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# Debian: apt-get install g++-mingw-w64-i686-posix
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DDMS_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
