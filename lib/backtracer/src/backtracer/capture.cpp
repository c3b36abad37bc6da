#include "backtracer/capture.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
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
  static backtrace_state* const created =
      backtrace_create_state(nullptr, 1, &ignore_error, nullptr);
  return created;
}

__attribute__((noinline)) void capture_addresses(std::vector<std::uintptr_t>& addresses) {
  addresses.reserve(32);
  // Skips this function; the failure's constructors above the raise site are left out when
  // the stack is printed (print_raised).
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

// One printed line and the function it names.
struct Line {
  std::string text;
  std::string function;
};

void print_address(std::uintptr_t address, std::vector<Line>& lines) {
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
      lines.push_back({fmt::format("[0x{:x}] {} +{}", address, symbol.name, address - symbol.start),
                       symbol.name});
    } else {
      lines.push_back({print_without_symbol(address), {}});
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
      lines.push_back({fmt::format("{}:{} in '{}' at 0x{:x}", source.file, source.line,
                                   source.function, address),
                       source.function});
    } else {
      lines.push_back({fmt::format("{} in '{}' at 0x{:x}", source.file, source.function, address),
                       source.function});
    }
  }
}

std::vector<Line> print_all(const std::vector<std::uintptr_t>& addresses) {
  std::vector<Line> lines;
  lines.reserve(addresses.size());
  for (const auto address : addresses) {
    print_address(address, lines);
  }
  return lines;
}

// Whether `function` is a constructor of the class named `name` ("A::B" has "A::B::B(...)";
// debug information may give an inlined one as "B" alone). The class's own name follows the
// last "::" outside its template arguments, which may hold scopes of their own ("B<n::T>").
bool constructs(std::string_view function, std::string_view name) {
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') {
      ++depth;
    } else if (name[i] == '>') {
      --depth;
    } else if (depth == 0 && name.substr(i, 2) == "::") {
      start = i + 2;
    }
  }
  std::string_view last = name.substr(start);
  if (const auto arguments = last.find('<'); arguments != std::string_view::npos) {
    last = last.substr(0, arguments);
  }
  if (last.empty()) {
    return false;
  }
  const std::string qualified = std::string(name) + "::" + std::string(last);
  const auto named = [&](std::string_view prefix) {
    return function.starts_with(prefix) &&
           (function.size() == prefix.size() || function[prefix.size()] == '(');
  };
  return named(qualified) || named(last);
}

// The names of a class and of all its bases, read from its run-time type information.
std::vector<std::string> hierarchy_of(const std::type_info& type) {
  std::vector<std::string> names{demangle(type.name())};
  if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(&type)) {
    const auto bases = hierarchy_of(*single->__base_type);
    names.insert(names.end(), bases.begin(), bases.end());
  } else if (const auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&type)) {
    for (unsigned i = 0; i < multiple->__base_count; ++i) {
      const auto bases = hierarchy_of(*multiple->__base_info[i].__base_type);
      names.insert(names.end(), bases.begin(), bases.end());
    }
  }
  return names;
}

#endif

}  // namespace

std::vector<std::string> print_addresses(const std::vector<std::uintptr_t>& addresses) {
  std::vector<std::string> lines;
  lines.reserve(addresses.size());
#ifdef TOLVANE_HAVE_LIBBACKTRACE
  for (auto& line : print_all(addresses)) {
    lines.push_back(std::move(line.text));
  }
#else
  for (const auto address : addresses) {
    lines.push_back(print_without_symbol(address));
  }
#endif
  return lines;
}

std::vector<std::string> print_raised(const std::vector<std::uintptr_t>& addresses,
                                      const std::type_info& raised) {
#ifdef TOLVANE_HAVE_LIBBACKTRACE
  const auto lines = print_all(addresses);
  // The stack was taken inside the failure's constructors, which call one another from the
  // raised class's own down to the capture's: the lines they take at the top go.
  const auto classes = hierarchy_of(raised);
  std::size_t first = 0;
  while (first < lines.size() &&
         std::any_of(classes.begin(), classes.end(), [&](const std::string& name) {
           return constructs(lines[first].function, name);
         })) {
    ++first;
  }
  std::vector<std::string> out;
  out.reserve(lines.size() - first);
  for (std::size_t i = first; i < lines.size(); ++i) {
    out.push_back(lines[i].text);
  }
  return out;
#else
  (void)raised;
  return print_addresses(addresses);
#endif
}

void install_capture() {
#ifdef TOLVANE_HAVE_LIBBACKTRACE
  if (state() != nullptr) {
    Runtime::Backtrace::install(&capture_addresses, &print_raised);
  }
#endif
}

}  // namespace Backtracer
