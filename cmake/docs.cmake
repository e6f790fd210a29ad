# The API reference (the `doc` target: doxygen, see docs/reference.cmake) and
# what a user reads beside the library, installed as each install wants it:
#   Debian packages: README, guide pages and examples in libddms-dev's
#     /usr/share/doc/libddms-dev/, the reference in libddms-doc's
#     /usr/share/doc/libddms-doc/html (component doc);
#   the Windows archive: one example and the reference (doc\html);
#   other installs: all of it in share/doc/ddms, the reference if built.
# The packages need the reference built first (`cmake --build BUILD --target
# doc`): it is not part of `all`, so that a build needs no doxygen.
set(DDMS_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
add_custom_target(doc
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${DDMS_DOC_DIR}
          -P ${PROJECT_SOURCE_DIR}/docs/reference.cmake
  COMMENT "API reference (doxygen) into ${DDMS_DOC_DIR}/html" VERBATIM)

if(WIN32)
  set(DDMS_DOC_COMPONENT windows)
  set(DDMS_REFERENCE_DESTINATION doc)
  set(DDMS_REFERENCE_REQUIRED ON)
elseif(DDMS_DEB)
  set(DDMS_DEV_DOC_DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libddms-dev)
  set(DDMS_DOC_COMPONENT doc)
  set(DDMS_REFERENCE_DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libddms-doc)
  set(DDMS_REFERENCE_REQUIRED ON)
else()
  set(DDMS_DEV_DOC_DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(DDMS_DOC_COMPONENT dev)
  set(DDMS_REFERENCE_DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(DDMS_REFERENCE_REQUIRED OFF)
endif()

file(GLOB DDMS_EXAMPLE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.cpp)
if(WIN32)
  # One example, with the CMakeLists.txt that builds it through find_package,
  # for MinGW and MSVC alike (the C++ layer compiles in the user's program).
  set(DDMS_EXAMPLE_FILES ${PROJECT_SOURCE_DIR}/examples/devices.cpp)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${DDMS_EXAMPLE_FILES}
    DESTINATION examples COMPONENT windows)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${DDMS_DEV_DOC_DESTINATION} COMPONENT dev)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/guide DESTINATION ${DDMS_DEV_DOC_DESTINATION} COMPONENT dev
    FILES_MATCHING PATTERN "*.md")
  install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${DDMS_EXAMPLE_FILES}
    DESTINATION ${DDMS_DEV_DOC_DESTINATION}/examples COMPONENT dev)
endif()

if(DDMS_REFERENCE_REQUIRED)
  install(CODE "if(NOT EXISTS \"${DDMS_DOC_DIR}/html/index.html\")
  message(FATAL_ERROR \"the API reference is not built: cmake --build ${PROJECT_BINARY_DIR} --target doc\")
endif()" COMPONENT ${DDMS_DOC_COMPONENT})
  install(DIRECTORY ${DDMS_DOC_DIR}/html DESTINATION ${DDMS_REFERENCE_DESTINATION} COMPONENT ${DDMS_DOC_COMPONENT})
else()
  install(DIRECTORY ${DDMS_DOC_DIR}/html DESTINATION ${DDMS_REFERENCE_DESTINATION} COMPONENT ${DDMS_DOC_COMPONENT}
    OPTIONAL)
endif()
