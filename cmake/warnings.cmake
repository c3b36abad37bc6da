# Our own code is built with these; third-party headers come in as SYSTEM includes.
add_library(tolvane_warnings INTERFACE)
add_library(tolvane::warnings ALIAS tolvane_warnings)
# g++ 12 reports Asio's own frame allocator as mismatched in coroutines that use the
# awaitable operators (a known false positive); the check stays on for everything else it sees.
target_compile_options(tolvane_warnings INTERFACE -Wall -Wextra -Werror -Wno-mismatched-new-delete
  -Wshadow -Wnon-virtual-dtor -Wsign-conversion)
