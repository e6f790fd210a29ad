# The Windows archive (cpack's ZIP): ddms.dll and ddms.exe, the import
# libraries (MinGW's libddms.dll.a, and ddms.lib for MSVC linkers, which
# holds only the C entry points and DDMS_*) with a CMake package that picks
# between them by compiler, the headers, an example, the API reference
# (cmake/docs.cmake), the licence and a README for Windows users. Build it
# as Release: cpack strips what it packs (CPACK_STRIP_FILES). Included from
# cmake/packaging.cmake.
if(NOT MINGW OR NOT TARGET ddms OR NOT DDMS_LIBRARY_TYPE STREQUAL SHARED)
  return()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT windows)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION . COMPONENT windows)

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  # 32-bit MSVC code calls C functions by their underscore-decorated names,
  # which an import library made here has not been checked to give.
  message(STATUS "ddms.lib: made for the 64-bit build only")
  return()
endif()
if(NOT CMAKE_DLLTOOL OR NOT CMAKE_OBJDUMP)
  message(WARNING "ddms.lib needs dlltool and objdump: the archive will lack it")
  return()
endif()
set(DDMS_DEF ${PROJECT_BINARY_DIR}/ddms.def)
set(DDMS_MSVC_LIB ${PROJECT_BINARY_DIR}/ddms.lib)
add_custom_command(OUTPUT ${DDMS_DEF} ${DDMS_MSVC_LIB}
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DDLL=$<TARGET_FILE:ddms> -DDEF=${DDMS_DEF}
          -P ${PROJECT_SOURCE_DIR}/packaging/windows/make_def.cmake
  # Relative names: they name the archive's members.
  COMMAND ${CMAKE_DLLTOOL} -m i386:x86-64 -d ddms.def -D $<TARGET_FILE_NAME:ddms> -l ddms.lib
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  DEPENDS ddms ${PROJECT_SOURCE_DIR}/packaging/windows/make_def.cmake
  COMMENT "ddms.lib: import library of the C entry points for MSVC linkers" VERBATIM)
add_custom_target(ddms_msvc_lib ALL DEPENDS ${DDMS_MSVC_LIB})
install(FILES ${DDMS_MSVC_LIB} ${DDMS_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT windows)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/ddmsMsvcTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ddms COMPONENT windows)
