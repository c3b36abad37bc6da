/*
 * Turns a header value's std::invalid_argument into a MessageError of case header_value whose text
 * names the header, the record and the failure's own message.
 */
#include "shared/messages_checks.hpp"

#include <fmt/format.h>

#include "shared/messages.hpp"

namespace MessageChecks {

void invalid_header_value(std::string_view name, std::string_view record,
                          const std::invalid_argument& failure) {
  throw MessageError(MessageError::Case::header_value,
                     fmt::format("Invalid value for header \"{}\" in \"headers\" of {}: {}", name,
                                 record, failure.what()));
}

}  // namespace MessageChecks
