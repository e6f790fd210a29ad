# cmake -DOBJDUMP=... -DDLL=ddms.dll -DDEF=ddms.def -P make_def.cmake
#
# Writes a module-definition file of the DLL's C entry points: the names in
# its export table that start with ddms_ or DDMS_ (the C++ class's mangled
# names are left out, since no other compiler can use them). Made from the
# export table, it follows the C interface as it grows.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_def: ${OBJDUMP} -p ${DLL} failed")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(.*)" _ "${dump}")
string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${CMAKE_MATCH_1}")
# One name a line, without the "[ N] " ordinals (brackets would upset lists).
string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] " "" table "${table}")
string(REPLACE "\n" ";" lines "${table}")
set(names)
foreach(line IN LISTS lines)
  if(line MATCHES "^(ddms|DDMS)_[A-Za-z0-9_]+$")
    list(APPEND names ${line})
  endif()
endforeach()
list(SORT names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "make_def: no C entry points in the export table of ${DLL}")
endif()
get_filename_component(dll_name ${DLL} NAME)
list(JOIN names "\n  " lines)
file(WRITE ${DEF} "LIBRARY ${dll_name}\nEXPORTS\n  ${lines}\n")
