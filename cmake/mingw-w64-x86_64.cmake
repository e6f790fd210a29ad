# Cross-compiles for Windows (x86_64) with MinGW-w64 (posix thread model).
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Debian: apt-get install g++-mingw-w64-x86-64-posix
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DDMS_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
