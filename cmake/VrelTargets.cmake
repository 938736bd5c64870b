# vrel_library(NAME DIR [RECURSE] [LIBS ...]): a static library of every .cpp in
# DIR (and its subfolders with RECURSE) except the entry points listed in EXCLUDE. Sources are globbed so new modules join the
# build without editing CMake files. With no sources yet it is an interface
# library, so the rest of the tree still configures.
#
# Module headers are reached with quotes only (-iquote), so a module named like a
# system header (math.h, config.h) can never stand in for it in <...> includes.
function(vrel_library name dir)
  cmake_parse_arguments(ARG "RECURSE" "" "LIBS;EXCLUDE;OPTIONS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  else()
    file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  endif()
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_compile_options(${name} PUBLIC "SHELL:-iquote ${dir}")
    target_compile_options(${name} PRIVATE ${VREL_WARNINGS} ${ARG_OPTIONS})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_compile_options(${name} INTERFACE "SHELL:-iquote ${dir}")
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()
