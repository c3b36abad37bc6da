#pragma once
// The command line's option errors: start-up catches them and prints the option-error report.

#include <stdexcept>
#include <string>

// An argument that no declared option takes.
class InvalidOptionError : public std::runtime_error {
 public:
  explicit InvalidOptionError(const std::string& argument);
};

// An option that takes a value, given last without one.
class MissingOptionError : public std::runtime_error {
 public:
  explicit MissingOptionError(const std::string& flag);
};
