# tamrik_module_library(<name> SOURCES <files...> DEPS <targets...>)
# A module library of globbed sources. A module that has no .cpp yet is an
# interface library, so headers-only modules and new modules build alike.
function(tamrik_module_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  if(arg_SOURCES)
    add_library(${name} STATIC ${arg_SOURCES})
    target_link_libraries(${name} PUBLIC ${arg_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${arg_DEPS})
  endif()
endfunction()
