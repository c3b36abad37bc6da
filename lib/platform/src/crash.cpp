// What the process leaves on standard error when it dies of SIGSEGV or SIGBUS. Installed once
// by Runtime::initialize, on the main thread; the rest runs inside the signal handler, on an
// alternate stack (a fault from running out of stack still gets its report), with
// async-signal-safe calls only: write, sigaction, raise, and the unwinder that was loaded at
// installation.

#include <dlfcn.h>
#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/runtime.hpp"

namespace Runtime {

namespace {

constexpr std::size_t ALTERNATE_STACK_SIZE = 64 * 1024;
constexpr int MAX_CRASH_FRAMES = 64;

alignas(16) char alternate_stack[ALTERNATE_STACK_SIZE];
// Where the program was loaded: a program's own addresses minus this are what its debug
// information knows. Found at installation (dladdr may allocate).
std::uintptr_t program_base = 0;

void put(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

void put(const char* text) { put(text, std::strlen(text)); }

void put_hex(std::uintptr_t value) {
  char digits[2 + 2 * sizeof value];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  digits[--at] = 'x';
  digits[--at] = '0';
  put(digits + at, sizeof digits - at);
}

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool MACHINE_KNOWN = true;
#else
constexpr bool MACHINE_KNOWN = false;
#endif

// The address of the instruction that faulted, or 0 where the machine is not known here.
std::uintptr_t faulting_instruction(const void* machine_context) {
  const auto* context = static_cast<const ucontext_t*>(machine_context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(context->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

// After a call through a null or wild function pointer, the return address the call left: on
// x86-64 the word at the stack pointer, which a call has written (so it is mapped; should reading
// it fault all the same, the signal is blocked here and the kernel ends the process with the
// default action), on aarch64 the link register. 0 where the machine is not known here.
std::uintptr_t return_address_of_bad_call(const void* machine_context) {
  const auto* context = static_cast<const ucontext_t*>(machine_context);
#if defined(__x86_64__)
  const auto stack = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
  if (stack == 0 || stack % sizeof(std::uintptr_t) != 0) {
    return 0;
  }
  return *reinterpret_cast<const std::uintptr_t*>(stack);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(context->uc_mcontext.regs[30]);
#else
  (void)context;
  return 0;
#endif
}

void put_frame(std::uintptr_t address) {
  put("  ");
  put_hex(address);
  put("\n");
}

void on_crash(int signo, siginfo_t* info, void* machine_context) {
  put(signo == SIGBUS ? "Fatal signal SIGBUS (bus error) at address "
                      : "Fatal signal SIGSEGV (invalid memory access) at address ");
  put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  if (program_base != 0) {
    put("; program loaded at ");
    put_hex(program_base);
  }
  put("\n");
  const auto faulted = faulting_instruction(machine_context);
  // Fetching the faulting instruction itself failed: a call through a null or wild pointer. The
  // unwinder cannot go past an address that holds no code (it leaves out 0, and reading an
  // unmapped one faults it), so that address and its caller are written before it runs.
  const bool bad_call = MACHINE_KNOWN && reinterpret_cast<std::uintptr_t>(info->si_addr) == faulted;
  if (bad_call) {
    put_frame(faulted);
    if (const auto caller = return_address_of_bad_call(machine_context); caller != 0) {
      put_frame(caller);
    }
  }
  void* frames[MAX_CRASH_FRAMES];
  const int count = ::backtrace(frames, MAX_CRASH_FRAMES);
  // The stack starts with this handler and the signal trampoline (and, in sanitized builds,
  // the sanitizer's wrapper of backtrace): the addresses written start at the faulting
  // instruction, which the unwinder reports as it is (after a bad call, already written). Where
  // it is not found, all are written.
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (reinterpret_cast<std::uintptr_t>(frames[i]) == faulted) {
      first = bad_call ? i + 1 : i;
      break;
    }
  }
  for (int i = first; i < count; ++i) {
    put_frame(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  // The default action, so the status (and a core dump, where enabled) is the signal's. The
  // signal stays blocked until this handler returns; then it is delivered again, or the faulting
  // instruction runs again and faults under the default action.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
}

}  // namespace

void install_crash_handler() {
  // The unwinder is loaded on its first use, which allocates: that must not happen in the handler.
  void* warm_up[1];
  ::backtrace(warm_up, 1);
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&install_crash_handler), &info) != 0) {
    program_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }

  // A stack already in place (a sanitizer's) is kept.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);
  }

  struct sigaction action {};
  action.sa_sigaction = &on_crash;
  // sa_flags is an int of flag bits, and SA_RESETHAND is its sign bit.
  action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND);
  // Either signal during a report (a SIGBUS while a SIGSEGV is written) must not start a second
  // one: blocked, a fault then gets the default action.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGSEGV);
  sigaddset(&action.sa_mask, SIGBUS);
  ::sigaction(SIGSEGV, &action, nullptr);
  ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace Runtime
