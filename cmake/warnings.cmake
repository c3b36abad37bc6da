# Our own code is built with these; third-party headers come in as SYSTEM includes.
add_library(tolvane_warnings INTERFACE)
add_library(tolvane::warnings ALIAS tolvane_warnings)
# g++ 12 reports Asio's own frame allocator as mismatched in coroutines that use the
# awaitable operators (a known false positive); the check stays on for everything else it sees.
target_compile_options(tolvane_warnings INTERFACE -Wall -Wextra -Werror -Wno-mismatched-new-delete
  -Wshadow -Wnon-virtual-dtor -Wsign-conversion)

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
