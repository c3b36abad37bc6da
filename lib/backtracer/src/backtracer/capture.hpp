#pragma once
// The backtrace support behind Runtime::Backtrace: takes return addresses where a failure is
// built and prints them in the first line form that the parser reads
// ("file:line in 'method' at 0xaddr"), or as "[0xaddr] symbol +offset" when the address has
// no source information.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

namespace Backtracer {

// Installs taking and printing into Runtime::Backtrace; a no-op when the build has no
// unwinder support, so failures then carry no frames.
void install_capture();

// The printable lines of the given return addresses, innermost first.
std::vector<std::string> print_addresses(const std::vector<std::uintptr_t>& addresses);

// The same for a stack taken while a failure of class `raised` was built: the lines at the top
// that are constructors of that class or of its bases (the capture's own included) are left
// out, so the first line is where the failure was raised.
std::vector<std::string> print_raised(const std::vector<std::uintptr_t>& addresses,
                                      const std::type_info& raised);

}  // namespace Backtracer
