# Builds the API reference: doxygen with docs/Doxyfile over the headers, the
# guide pages and docs/reference/, into OUTPUT_DIR/html. Any line doxygen
# prints (a warning: an undocumented function, parameter or return value, a
# broken reference) fails the build.
#
#   cmake -DSOURCE_DIR=TREE -DOUTPUT_DIR=DIR [-DDOXYGEN=PATH] -P docs/reference.cmake
#
# The build's `doc` target and scripts/test-docs both run this.
foreach(var SOURCE_DIR OUTPUT_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "docs/reference.cmake: give -D${var}=...")
  endif()
endforeach()
if(NOT DOXYGEN)
  find_program(DOXYGEN doxygen)
  if(NOT DOXYGEN)
    message(FATAL_ERROR "the API reference needs doxygen (Debian: apt-get install doxygen)")
  endif()
endif()

file(STRINGS ${SOURCE_DIR}/include/ddms/version.h version REGEX "^#define DDMS_VERSION_STRING ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" version "${version}")

# The main page shows the README's first program, taken from the README so
# that the two cannot drift apart: the first ```cpp block.
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n```cpp\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md: no ```cpp block for the main page's first program")
endif()
math(EXPR start "${start} + 8")
string(SUBSTRING "${readme}" ${start} -1 program)
string(FIND "${program}" "\n```" end)
math(EXPR end "${end} + 1")
string(SUBSTRING "${program}" 0 ${end} program)
file(MAKE_DIRECTORY ${OUTPUT_DIR})
file(WRITE ${OUTPUT_DIR}/first-program.cpp "${program}")

file(REMOVE_RECURSE ${OUTPUT_DIR}/html)
set(ENV{DDMS_VERSION} ${version})
set(ENV{DDMS_DOC_OUTPUT} ${OUTPUT_DIR})
execute_process(COMMAND ${DOXYGEN} docs/Doxyfile WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(WRITE ${OUTPUT_DIR}/doxygen.log "${out}")
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "doxygen (log in ${OUTPUT_DIR}/doxygen.log):\n${out}")
endif()
message(STATUS "the API reference is in ${OUTPUT_DIR}/html/index.html")
