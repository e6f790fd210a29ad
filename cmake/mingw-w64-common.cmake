# Shared by the MinGW-w64 toolchain files, which set CMAKE_SYSTEM_PROCESSOR
# and DDMS_MINGW_TRIPLE before including it.
set(CMAKE_SYSTEM_NAME Windows)
# The posix thread model: std::thread and std::mutex for the test programs.
set(CMAKE_C_COMPILER ${DDMS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DDMS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DDMS_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${DDMS_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${DDMS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime libraries go into every binary, so ddms.dll and the programs
# import only Windows system DLLs (KERNEL32, msvcrt, OLEAUT32, WS2_32, ADVAPI32, bcrypt).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
