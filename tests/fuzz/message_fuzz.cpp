// The wire-message reader on arbitrary input: it never crashes, whatever it accepts the writer
// writes back to a text that reads as the same record, and its plain road for responses takes
// only what the whole reader reads as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json.hpp"
#include "shared/messages.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_json(std::string_view text) {
  JSON::Value first;
  try {
    first = JSON::parse(text);
  } catch (const JSON::Error&) {
    return;
  }
  const std::string written = JSON::write(first);
  if (!(JSON::parse(written) == first)) {
    fail("JSON value changed through write and read", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_json(text);

  if (const auto plain = read_plain_response(text)) {
    Message whole;
    try {
      whole = read_message_tree(text);
    } catch (const MessageError&) {
      fail("the plain road took a text the whole reader refuses", text);
    }
    if (!std::holds_alternative<Response>(whole) || !(std::get<Response>(whole) == *plain)) {
      fail("the plain road read another record than the whole reader", text);
    }
  }

  Message first;
  try {
    first = read_message(text);
  } catch (const MessageError&) {
    return 0;
  }
  std::string written;
  try {
    written = write_message(first);
  } catch (const JSON::Error&) {
    fail("a message that was read cannot be written", text);
  }
  Message second;
  try {
    second = read_message(written);
  } catch (const MessageError& failure) {
    fail(failure.what(), written);
  }
  if (!(first == second) || write_message(second) != written) {
    fail("a message changed through write and read", text);
  }
  return 0;
}
