#include "backtracer/capture.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/backtrace.hpp"

#ifdef TOLVANE_HAVE_LIBBACKTRACE
// The compiler's unwinder header, by full path: its folder also holds compiler-specific headers.
#include TOLVANE_BACKTRACE_HEADER
#endif

namespace Backtracer {

namespace {

// Deep enough for a coroutine under the whole handler chain; bounds the cost of one failure.
constexpr int MAX_FRAMES = 128;

std::string demangle(const char* name) {
  if (name == nullptr) {
    return {};
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

std::string_view file_name(const char* path) {
  std::string_view text(path);
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// An address outside every known symbol: the module it lies in, else the bare address.
std::string print_without_symbol(std::uintptr_t address) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return fmt::format("[0x{:x}] {} +{}", address, file_name(info.dli_fname), address - base);
  }
  return fmt::format("0x{:x}", address);
}

#ifdef TOLVANE_HAVE_LIBBACKTRACE

void ignore_error(void*, const char*, int) {}

backtrace_state* state() {
  // Reads the executable's own debug information on first use, then keeps it.
  static backtrace_state* const created = backtrace_create_state(nullptr, 1, &ignore_error, nullptr);
  return created;
}

__attribute__((noinline)) void capture_addresses(std::vector<std::uintptr_t>& addresses) {
  addresses.reserve(32);
  // Skips this function and the Runtime::Backtrace constructor that called it.
  backtrace_simple(
      state(), 1,
      [](void* data, std::uintptr_t pc) -> int {
        auto& out = *static_cast<std::vector<std::uintptr_t>*>(data);
        if (pc == 0 || pc == static_cast<std::uintptr_t>(-1)) {
          return 0;
        }
        out.push_back(pc);
        return out.size() >= static_cast<std::size_t>(MAX_FRAMES) ? 1 : 0;
      },
      &ignore_error, &addresses);
}

struct Symbol {
  std::string name;
  std::uintptr_t start = 0;
};

struct Source {
  std::string file;
  int line;
  std::string function;
};

Symbol symbol_at(std::uintptr_t address) {
  Symbol symbol;
  backtrace_syminfo(
      state(), address,
      [](void* data, std::uintptr_t, const char* name, std::uintptr_t start, std::uintptr_t) {
        if (name != nullptr) {
          *static_cast<Symbol*>(data) = Symbol{demangle(name), start};
        }
      },
      &ignore_error, &symbol);
  return symbol;
}

void print_address(std::uintptr_t address, std::vector<std::string>& lines) {
  std::vector<Source> sources;
  // One call per function at the address: inlined ones first, the enclosing one last.
  backtrace_pcinfo(
      state(), address,
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) -> int {
        if (file != nullptr && function != nullptr) {
          static_cast<std::vector<Source>*>(data)->push_back({file, line, demangle(function)});
        }
        return 0;
      },
      &ignore_error, &sources);
  const Symbol symbol = symbol_at(address);
  if (sources.empty()) {
    if (!symbol.name.empty()) {
      lines.push_back(
          fmt::format("[0x{:x}] {} +{}", address, symbol.name, address - symbol.start));
    } else {
      lines.push_back(print_without_symbol(address));
    }
    return;
  }
  // Debug information names functions without their scope; the symbol table has the full
  // name of the enclosing one.
  if (!symbol.name.empty()) {
    sources.back().function = symbol.name;
  }
  for (const auto& source : sources) {
    if (source.line > 0) {
      lines.push_back(fmt::format("{}:{} in '{}' at 0x{:x}", source.file, source.line,
                                  source.function, address));
    } else {
      lines.push_back(fmt::format("{} in '{}' at 0x{:x}", source.file, source.function, address));
    }
  }
}

#endif

}  // namespace

std::vector<std::string> print_addresses(const std::vector<std::uintptr_t>& addresses) {
  std::vector<std::string> lines;
  lines.reserve(addresses.size());
  for (const auto address : addresses) {
#ifdef TOLVANE_HAVE_LIBBACKTRACE
    print_address(address, lines);
#else
    lines.push_back(print_without_symbol(address));
#endif
  }
  return lines;
}

void install_capture() {
#ifdef TOLVANE_HAVE_LIBBACKTRACE
  if (state() != nullptr) {
    Runtime::Backtrace::install(&capture_addresses, &print_addresses);
  }
#endif
}

}  // namespace Backtracer
