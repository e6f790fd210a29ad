# The library's layers (see src/ and the architecture notes): one object
# library per layer, whose links are the arrows a layer may follow, each
# compiled against an include root of its own that holds only its own
# folders, so that an include across a layer it may not reach does not
# compile. The roots are folders of symbolic links in the build tree, one
# link per source folder (e.g. layers/engine/api -> src/api); where the file
# system makes no links, every layer falls back to src/ as its root, which
# builds the same objects without the check.

set(DDMS_LAYER_ROOTS ${CMAKE_CURRENT_BINARY_DIR}/layers)
set(DDMS_LAYER_LINKS ON)

# ddms_layer_root(LAYER NAME=PATH...): makes layers/LAYER/NAME a link to
# PATH (a folder or a file, relative to the source tree).
function(ddms_layer_root layer)
  foreach(entry ${ARGN})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 path)
    set(link ${DDMS_LAYER_ROOTS}/${layer}/${name})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    set(target ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    if(IS_SYMLINK ${link})
      # A link left by a source tree that has moved since is made again.
      file(READ_SYMLINK ${link} was)
      if(NOT was STREQUAL target)
        file(REMOVE ${link})
      endif()
    endif()
    if(NOT IS_SYMLINK ${link})
      file(CREATE_LINK ${target} ${link} RESULT made SYMBOLIC)
      if(NOT made STREQUAL "0")
        set(DDMS_LAYER_LINKS OFF PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()

# ddms_layer(TARGET ROOTS...): the object library TARGET of the sources
# given after SOURCES, compiled against the given roots (PUBLIC: the layers
# above see them too).
function(ddms_layer target)
  cmake_parse_arguments(L "" "" "ROOTS;SOURCES" ${ARGN})
  add_library(${target} OBJECT ${L_SOURCES})
  if(DDMS_LAYER_LINKS)
    foreach(root ${L_ROOTS})
      target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${DDMS_LAYER_ROOTS}/${root}>)
    endforeach()
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/src>
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  endif()
  target_compile_definitions(${target} PRIVATE DDMS_BUILDING)
  target_compile_options(${target} PRIVATE ${DDMS_WARNINGS})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
