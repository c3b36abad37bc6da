# The kinds of target our folders make. Each links our warnings (cmake/warnings.cmake).

# tolvane_library(<name> <source dir> <include dir> [DEPS <targets...>])
# One static library per folder; sources are every .cpp below the folder, so adding a
# file needs no edit here. A folder without sources becomes a header-only library. When the
# include dir is not the source dir, the headers beside the sources are the library's own:
# tolvane::<name>_internal gives them to the library's tests, and nothing else sees them.
function(tolvane_library name srcdir incdir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${srcdir}/*.cpp)
  if(sources)
    add_library(tolvane_${name} STATIC ${sources})
    target_include_directories(tolvane_${name} PUBLIC ${incdir})
    target_link_libraries(tolvane_${name} PUBLIC ${ARG_DEPS} PRIVATE tolvane::warnings)
    if(NOT srcdir STREQUAL incdir)
      target_include_directories(tolvane_${name} PRIVATE ${srcdir})
      add_library(tolvane_${name}_internal INTERFACE)
      add_library(tolvane::${name}_internal ALIAS tolvane_${name}_internal)
      target_include_directories(tolvane_${name}_internal INTERFACE ${srcdir})
      target_link_libraries(tolvane_${name}_internal INTERFACE tolvane_${name})
    endif()
  else()
    add_library(tolvane_${name} INTERFACE)
    target_include_directories(tolvane_${name} INTERFACE ${incdir})
    target_link_libraries(tolvane_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(tolvane::${name} ALIAS tolvane_${name})
endfunction()

# tolvane_executables(<output folder> <globs...> LIBRARIES <targets...> [TARGETS <variable>])
# One executable per source file the globs find (relative to the calling folder), named after
# the file and written to <output folder> under the build folder, so adding a program needs no
# edit here. Their names go to <variable>, for what differs between them.
function(tolvane_executables folder)
  cmake_parse_arguments(ARG "" "TARGETS" "LIBRARIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_UNPARSED_ARGUMENTS})
  set(names)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} tolvane::warnings)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${folder})
    list(APPEND names ${name})
  endforeach()
  if(ARG_TARGETS)
    set(${ARG_TARGETS} ${names} PARENT_SCOPE)
  endif()
endfunction()
