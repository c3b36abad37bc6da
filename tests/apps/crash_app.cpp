// A program that dies of a memory fault after the platform's start-up, for the black-box test
// of the crash handler. "segv" writes through the bad pointer 0x10; "bus" reads a mapped page
// that lies past the end of its (empty) file; "overflow" recurses until the stack runs out;
// "null-call" and "wild-call" call through the function pointers 0 and 0x10. Before the fault it
// prints on standard output "function 0x..." (the function that faults, or makes the bad call)
// and, where it knows it, "address 0x..." (the address it touches).
//
//   crash_app segv|bus|overflow|null-call|wild-call

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/runtime.hpp"

namespace {

void announce(const void* function, std::optional<std::uintptr_t> address) {
  std::printf("function %p\n", function);
  if (address) {
    std::printf("address %#" PRIxPTR "\n", *address);
  }
  std::fflush(stdout);
}

std::uintptr_t address_of(const volatile void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

__attribute__((noinline)) void write_through_bad_pointer() {
  // Read back at run time, so the compiler cannot see the address (and refuse it).
  volatile std::uintptr_t where = 0x10;
  auto* bad = reinterpret_cast<volatile int*>(where);
  announce(reinterpret_cast<const void*>(&write_through_bad_pointer), address_of(bad));
  *bad = 1;
}

__attribute__((noinline)) void read_past_end_of_file() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): open until the crash ends the process
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    std::exit(3);
  }
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
  if (page == MAP_FAILED) {
    std::exit(3);
  }
  announce(reinterpret_cast<const void*>(&read_past_end_of_file), address_of(page));
  std::printf("%d\n", *static_cast<volatile const char*>(page));
}

__attribute__((noinline)) void call_through_bad_pointer(std::uintptr_t address) {
  volatile std::uintptr_t where = address;
  auto* bad = reinterpret_cast<void (*)()>(where);
  announce(reinterpret_cast<const void*>(&call_through_bad_pointer), address);
  bad();
  // Not reached; it keeps the call above a call (not a jump) with its return address here.
  std::exit(4);
}

// Each call keeps a frame of its own: a loop or a tail call would never run out of stack.
__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) {
    return 0;
  }
  return recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  Runtime::initialize();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "segv") {
    write_through_bad_pointer();
  } else if (mode == "bus") {
    read_past_end_of_file();
  } else if (mode == "overflow") {
    announce(reinterpret_cast<const void*>(&recurse), std::nullopt);
    return recurse(argc);
  } else if (mode == "null-call") {
    call_through_bad_pointer(0);
  } else if (mode == "wild-call") {
    call_through_bad_pointer(0x10);
  } else {
    std::fprintf(stderr, "usage: crash_app segv|bus|overflow|null-call|wild-call\n");
    return 2;
  }
  return 0;
}
