/*
 * Builds the two option errors' texts, each quoting the offending argument or flag.
 */
#include "shared/errors.hpp"

InvalidOptionError::InvalidOptionError(const std::string& argument)
    : std::runtime_error("'" + argument + "' is not a valid option.") {}

MissingOptionError::MissingOptionError(const std::string& flag)
    : std::runtime_error("'" + flag + "' is missing something.") {}
