#pragma once
// The process's secure random source: getrandom, else /dev/urandom where the system call is
// missing or filtered (an old kernel, a seccomp profile). Touches no shared state.

#include <cstddef>

namespace Runtime {

// Fills `size` bytes at `out`; throws std::system_error when neither source gives them.
void secure_random(void* out, std::size_t size);

}  // namespace Runtime
