# The optional compression libraries of the compressed sync (sendrecv_v2):
# zstd, lz4 and brotli, each behind its own switch. A switch that is ON takes
# the library when it is installed and goes without it otherwise; OFF leaves
# it out even when it is installed, so that a build without it is really
# built and tested.
#
# Defines the INTERFACE target ddms_compression: DDMS_HAVE_ZSTD,
# DDMS_HAVE_LZ4 and DDMS_HAVE_BROTLI (1 or 0) and the libraries found. The
# library's objects and the emulated device link it. DDMS_COMPRESSION_PC
# (pkg-config names, for Requires.private) and DDMS_COMPRESSION_NAMES (the
# algorithms in) say what went in.
include_guard(GLOBAL)

option(DDMS_WITH_ZSTD "Compressed sync with zstd, when libzstd is installed" ON)
option(DDMS_WITH_LZ4 "Compressed sync with lz4, when liblz4 is installed" ON)
option(DDMS_WITH_BROTLI "Compressed sync with brotli, when libbrotli is installed" ON)

add_library(ddms_compression INTERFACE)
set(DDMS_COMPRESSION_PC "")
set(DDMS_COMPRESSION_NAMES "")
set(DDMS_HAVE_ZSTD 0)
set(DDMS_HAVE_LZ4 0)
set(DDMS_HAVE_BROTLI 0)
set(DDMS_ZSTD_CMAKE_PACKAGE 0)

find_package(PkgConfig QUIET)
# The build machine's pkg-config knows the build machine's libraries: a cross
# build takes it only when told where the target's .pc files are
# (PKG_CONFIG_LIBDIR). Debian has no MinGW builds of these libraries, so the
# Windows DLL goes without them.
if(CMAKE_CROSSCOMPILING AND NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  set(PKG_CONFIG_FOUND FALSE)
endif()

# zstd ships a CMake package; pkg-config is the fall-back (older releases).
if(DDMS_WITH_ZSTD)
  find_package(zstd CONFIG QUIET)
  if(TARGET zstd::libzstd_shared)
    target_link_libraries(ddms_compression INTERFACE zstd::libzstd_shared)
    set(DDMS_HAVE_ZSTD 1)
    set(DDMS_ZSTD_CMAKE_PACKAGE 1)
  elseif(PKG_CONFIG_FOUND)
    pkg_check_modules(DDMS_ZSTD QUIET IMPORTED_TARGET libzstd)
    if(DDMS_ZSTD_FOUND)
      target_link_libraries(ddms_compression INTERFACE PkgConfig::DDMS_ZSTD)
      set(DDMS_HAVE_ZSTD 1)
    endif()
  endif()
  if(DDMS_HAVE_ZSTD)
    list(APPEND DDMS_COMPRESSION_PC libzstd)
    list(APPEND DDMS_COMPRESSION_NAMES zstd)
  endif()
endif()

# lz4 and brotli have pkg-config files only.
if(DDMS_WITH_LZ4 AND PKG_CONFIG_FOUND)
  pkg_check_modules(DDMS_LZ4 QUIET IMPORTED_TARGET liblz4)
  if(DDMS_LZ4_FOUND)
    target_link_libraries(ddms_compression INTERFACE PkgConfig::DDMS_LZ4)
    set(DDMS_HAVE_LZ4 1)
    list(APPEND DDMS_COMPRESSION_PC liblz4)
    list(APPEND DDMS_COMPRESSION_NAMES lz4)
  endif()
endif()

if(DDMS_WITH_BROTLI AND PKG_CONFIG_FOUND)
  pkg_check_modules(DDMS_BROTLI QUIET IMPORTED_TARGET libbrotlienc libbrotlidec)
  if(DDMS_BROTLI_FOUND)
    target_link_libraries(ddms_compression INTERFACE PkgConfig::DDMS_BROTLI)
    set(DDMS_HAVE_BROTLI 1)
    list(APPEND DDMS_COMPRESSION_PC libbrotlienc libbrotlidec)
    list(APPEND DDMS_COMPRESSION_NAMES brotli)
  endif()
endif()

target_compile_definitions(ddms_compression INTERFACE
  DDMS_HAVE_ZSTD=${DDMS_HAVE_ZSTD} DDMS_HAVE_LZ4=${DDMS_HAVE_LZ4} DDMS_HAVE_BROTLI=${DDMS_HAVE_BROTLI})
string(REPLACE ";" " " DDMS_COMPRESSION_PC "${DDMS_COMPRESSION_PC}")
# For ddmsConfig.cmake: the packages its static library's users need.
set(DDMS_CONFIG_DEPENDENCIES "")
if(DDMS_ZSTD_CMAKE_PACKAGE)
  set(DDMS_CONFIG_DEPENDENCIES "include(CMakeFindDependencyMacro)\nfind_dependency(zstd CONFIG)")
endif()
if(DDMS_COMPRESSION_NAMES)
  string(REPLACE ";" ", " _ddms_names "${DDMS_COMPRESSION_NAMES}")
  message(STATUS "Compressed sync: ${_ddms_names}")
else()
  message(STATUS "Compressed sync: none (no compression library taken)")
endif()

# Links the compression libraries into a library made of ddms_objects. In
# the build tree that is ddms_compression; an installed static library names
# them for its users (the CMake package finds zstd's own package first, see
# ddmsConfig.cmake.in), and a shared one keeps them to itself.
function(ddms_link_compression target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL STATIC_LIBRARY)
    set(installed "")
    if(DDMS_ZSTD_CMAKE_PACKAGE)
      list(APPEND installed zstd::libzstd_shared)
    elseif(DDMS_HAVE_ZSTD)
      list(APPEND installed zstd)
    endif()
    if(DDMS_HAVE_LZ4)
      list(APPEND installed lz4)
    endif()
    if(DDMS_HAVE_BROTLI)
      list(APPEND installed brotlienc brotlidec)
    endif()
    target_link_libraries(${target} PUBLIC $<BUILD_INTERFACE:ddms_compression> "$<INSTALL_INTERFACE:${installed}>")
  else()
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:ddms_compression>)
  endif()
endfunction()
