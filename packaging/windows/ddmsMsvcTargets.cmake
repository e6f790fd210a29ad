# ddms::ddms for compilers of the MSVC ABI (Visual C++, clang-cl), which
# ddmsConfig.cmake picks: ddms.dll through its import library ddms.lib.
# ddms.lib holds the C entry points (ddms_c.h) and the DDMS_* functions; the
# C++ layer (ddms.hpp) compiles in your program over the C entry points, so
# it works too. The legacy class Cddms and the static library are MinGW's
# alone: they need the compiler the DLL was built with (see README.txt).
get_filename_component(_ddms_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET ddms::ddms)
  add_library(ddms::ddms SHARED IMPORTED)
  set_target_properties(ddms::ddms PROPERTIES
    IMPORTED_IMPLIB "${_ddms_prefix}/lib/ddms.lib"
    IMPORTED_LOCATION "${_ddms_prefix}/bin/ddms.dll"
    INTERFACE_INCLUDE_DIRECTORIES "${_ddms_prefix}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_17)
endif()
unset(_ddms_prefix)
