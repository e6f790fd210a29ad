# Packages made by cpack from the install rules' components:
#   runtime -> libddms<ABI>  (the shared library)
#   dev     -> libddms-dev   (headers, the .so link, the static library, the
#                             CMake package, the pkg-config file)
#   tool    -> ddms          (the tool, the emulated device, their manual
#                             pages, the bash completion)
#   doc     -> libddms-doc   (the API reference, HTML; see cmake/docs.cmake)
#   python  -> python3-ddms  (bindings/python's package, with DDMS_DEB only:
#                             other installs take the venv route of its guide)
# On Linux: Debian packages (DEB). Configure with DDMS_DEB=ON and
# CMAKE_INSTALL_PREFIX=/usr so that the install rules add what Debian policy
# asks of every package (copyright, changelog, lintian overrides) and the
# library lands in the multiarch folder, and build the `doc` target before
# cpack; scripts/test-packages does that.
# On Windows: one ZIP of everything (see packaging/windows/).

set(CPACK_PACKAGE_NAME ddms)
set(CPACK_PACKAGE_VENDOR "the ddms developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(DDMS_RUNTIME_PACKAGE libddms${DDMS_ABI_VERSION})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_COMPONENTS_ALL runtime dev tool windows)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/windows-archive.cmake)
  include(CPack)
  return()
endif()

option(DDMS_DEB "Install what the Debian packages need (copyright, changelog, overrides)" OFF)
set(DDMS_DEB_MAINTAINER "ddms developers <ddms@ddms.invalid>" CACHE STRING "The Maintainer of the Debian packages")
set(DDMS_DEB_RELEASE 1)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool doc)
if(DDMS_DEB)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DDMS_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DDMS_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(DDMS_DEB_VERSION "${PROJECT_VERSION}-${DDMS_DEB_RELEASE}")

set(DDMS_DEB_ABOUT
  "ddms talks to the Android Debug Bridge (ADB) server and, through it, to"
  "the attached Android devices: it lists and tracks devices, runs shell"
  "commands with their exit codes, copies files and folders both ways,"
  "installs packages and sets up port forwarding, through the server or"
  "straight to a device over TCP. It depends on the C++ standard library"
  "and, each optional at build time, on the zstd, lz4 and brotli libraries"
  "(compressed file transfers) and OpenSSL's libcrypto (the direct"
  "transport's keys), and starts no thread.")
string(REPLACE ";" "\n" DDMS_DEB_ABOUT "${DDMS_DEB_ABOUT}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${DDMS_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
# The ldconfig trigger that Debian policy asks of a shared library package.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/libddms.triggers ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for the ADB server
${DDMS_DEB_ABOUT}

This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libddms-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_MULTIARCH same)
# The shared library's own Depends come from shlibdeps; the static library
# and the pkg-config files' Requires.private need the -dev packages of the
# compression libraries and of libcrypto that went in.
set(DDMS_DEV_DEPENDS "${DDMS_RUNTIME_PACKAGE} (= ${DDMS_DEB_VERSION})")
foreach(lib ZSTD:libzstd-dev LZ4:liblz4-dev BROTLI:libbrotli-dev)
  string(REPLACE ":" ";" lib "${lib}")
  list(GET lib 0 what)
  list(GET lib 1 package)
  if(DDMS_HAVE_${what})
    string(APPEND DDMS_DEV_DEPENDS ", ${package}")
  endif()
endforeach()
# The static library's direct transport links libcrypto (-lcrypto).
if(DDMS_WITH_OPENSSL)
  string(APPEND DDMS_DEV_DEPENDS ", libssl-dev")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${DDMS_DEV_DEPENDS}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library for the ADB server - development files
${DDMS_DEB_ABOUT}

This package contains the C and C++ headers, the static library, the CMake
package (find_package(ddms)), the pkg-config files (ddms, ddms-static), and
the README, the guide pages and the examples' sources.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ddms)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOL_PACKAGE_MULTIARCH foreign)
# Every command needs a server, and start-server runs adb.
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS adb)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line client for the ADB server
The ddms tool takes the adb client's commands and arguments: devices, shell,
push, pull, install, forward, reverse and more, with exit codes, progress on
a terminal and JSON output for the listings.

This package also contains ddms-emulated-device, an emulated Android device
that a real ADB server attaches over TCP, so that everything can be tried
without hardware.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME libddms-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_PACKAGE_MULTIARCH foreign)
set(CPACK_DEBIAN_DOC_DESCRIPTION "client library for the ADB server - API reference
${DDMS_DEB_ABOUT}

This package contains the API reference of the C and C++ interfaces and the
guide pages, in HTML (/usr/share/doc/libddms-doc/html/index.html).")

# Pure Python over the shared library (ctypes, by its SONAME): nothing of
# libddms-dev. Byte-compiled on the machine by py3compile, as Debian's
# Python packages are, so no __pycache__ is shipped and py3clean removes
# what was compiled.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ddms)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_MULTIARCH foreign)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${DDMS_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION}), python3:any (>= 3.9)")
foreach(script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/python3-ddms.${script}
    ${PROJECT_BINARY_DIR}/debian/python3-ddms/${script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/python3-ddms/postinst ${PROJECT_BINARY_DIR}/debian/python3-ddms/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "client library for the ADB server - Python 3 binding
${DDMS_DEB_ABOUT}

This package contains the Python module ddms (import ddms), typed, over
the shared library.")

if(DDMS_DEB)
  file(GLOB DDMS_PYTHON_MODULES ${PROJECT_SOURCE_DIR}/bindings/python/ddms/*.py)
  install(FILES ${DDMS_PYTHON_MODULES} ${PROJECT_SOURCE_DIR}/bindings/python/ddms/py.typed
    DESTINATION lib/python3/dist-packages/ddms COMPONENT python)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "DDMS_DEB needs CMAKE_INSTALL_PREFIX=/usr (it is ${CMAKE_INSTALL_PREFIX})")
  endif()
  # The changelog's first entry is the package's version.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog DDMS_DEB_CHANGELOG_HEAD LIMIT_COUNT 1)
  if(NOT DDMS_DEB_CHANGELOG_HEAD MATCHES "^ddms \\(${DDMS_DEB_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog starts with \"${DDMS_DEB_CHANGELOG_HEAD}\": "
      "add an entry for ${DDMS_DEB_VERSION}")
  endif()
  find_program(DDMS_GZIP gzip REQUIRED)
  set(DDMS_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
  add_custom_command(OUTPUT ${DDMS_DEB_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian
    COMMAND ${DDMS_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
  add_custom_target(ddms_deb_changelog ALL DEPENDS ${DDMS_DEB_CHANGELOG})
  # Each package's copyright, changelog and lintian overrides (the reasons
  # for each override stand in its file).
  set(DDMS_DEB_OVERRIDES_runtime libddms)
  set(DDMS_DEB_OVERRIDES_dev libddms-dev)
  set(DDMS_DEB_OVERRIDES_tool ddms)
  set(DDMS_DEB_OVERRIDES_doc libddms-doc)
  set(DDMS_DEB_OVERRIDES_python python3-ddms)
  foreach(component runtime dev tool doc python)
    string(TOUPPER ${component} upper)
    set(PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${DDMS_DEB_CHANGELOG}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE} COMPONENT ${component})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${DDMS_DEB_OVERRIDES_${component}}.lintian-overrides
      ${PROJECT_BINARY_DIR}/debian/${PACKAGE}.lintian-overrides @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/debian/${PACKAGE}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${PACKAGE} COMPONENT ${component})
  endforeach()
  # The reference in doc-base, for the documentation browsers.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/libddms-doc.doc-base
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base RENAME libddms-doc COMPONENT doc)
endif()

include(CPack)
