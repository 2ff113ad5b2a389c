# tess_library(<name> SOURCES ... LIBS ...): compiles the sources once as <name>_obj and wraps the
# objects into the static library <name> that the tests link. The producer .cti links the same
# objects directly, so nothing in it depends on what a static link would pull in.
function(tess_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_obj OBJECT ${ARG_SOURCES})
  target_link_libraries(${name}_obj PUBLIC ${ARG_LIBS})
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()
