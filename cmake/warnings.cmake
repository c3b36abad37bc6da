# Our own code is built with these; third-party headers come in as SYSTEM includes.
add_library(tolvane_warnings INTERFACE)
add_library(tolvane::warnings ALIAS tolvane_warnings)
target_compile_options(tolvane_warnings INTERFACE -Wall -Wextra -Werror
  -Wshadow -Wnon-virtual-dtor -Wsign-conversion)

# tolvane_asio_frames_freed_inline(<sources...>)
# Where g++ 12 inlines both the allocation of an Asio coroutine frame (awaitable_frame_base's
# operator new) and its release (the class's operator delete, through Asio's recycling
# allocator, to the global one), it reports -Wmismatched-new-delete: a false positive. It fires
# at -O2 (RelWithDebInfo, sanitized or not), not in Release. The check is off in the sources
# listed with this function, beside their targets, and on everywhere else; to find them after a
# change, build both RelWithDebInfo trees with -DCMAKE_CXX_FLAGS=-Wno-error=mismatched-new-delete.
function(tolvane_asio_frames_freed_inline)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()
