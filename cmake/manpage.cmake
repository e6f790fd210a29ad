# ddms_manpage(SOURCE.1.in TARGET): makes the manual page from its roff
# source (version and date filled in), compressed as Debian ships manual
# pages, builds it with TARGET and installs it in section 1.
find_program(DDMS_GZIP gzip)
string(TIMESTAMP DDMS_MAN_DATE "%Y-%m-%d" UTC)
function(ddms_manpage source target)
  get_filename_component(name ${source} NAME_WE)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.1)
  configure_file(${source} ${page} @ONLY)
  if(DDMS_GZIP)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${DDMS_GZIP} -9nkf ${page}
      DEPENDS ${page}
      COMMENT "Compressing ${name}.1" VERBATIM)
    set(page ${page}.gz)
  endif()
  add_custom_target(${target}_manpage ALL DEPENDS ${page})
  add_dependencies(${target} ${target}_manpage)
  if(DDMS_INSTALL OR NOT DEFINED DDMS_INSTALL)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endfunction()
