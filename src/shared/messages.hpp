#pragma once
// The wire messages between the gateway and a tunnel client: one JSON object per WebSocket
// text message, told apart by its "type" member. The records are plain values, copied from
// task to task and never changed once built; the writers and the reader keep no state.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http/headers.hpp"
#include "platform/json.hpp"

// A message nests at most this many levels of objects and lists, the message object itself
// being level 1; a body therefore nests at most one level less.
inline constexpr std::size_t MESSAGE_MAX_DEPTH = 99;

// A body is a text or a JSON value; an absent body is an empty optional. The reader gives a
// "body" string as a text, never as a JSON value holding a string.
using Body = std::variant<std::string, JSON::Value>;

// Gateway to client: one relayed HTTP request.
struct Request {
  std::string type = "request";
  std::string id;
  std::string method;
  std::string path;
  HTTP::Headers headers;
  std::optional<Body> body;

  friend bool operator==(const Request&, const Request&) = default;
};

// Client to gateway: the answer to the Request with the same id.
struct Response {
  std::string type = "response";
  std::string id;
  std::int32_t status_code = 0;
  HTTP::Headers headers;
  std::optional<Body> body;

  friend bool operator==(const Response&, const Response&) = default;
};

// Gateway to client: a setting; the gateway sends only "name", the tunnel name.
struct Setting {
  std::string type = "setting";
  std::string key;
  std::optional<std::string> value;

  friend bool operator==(const Setting&, const Setting&) = default;
};

// Request comes first so that a default Message (a channel's empty payload) is cheap.
using Message = std::variant<Request, Response, Setting>;

// A received text that is no wire message. The text names the case, the record being read
// ("Message" while the discriminator is sought) and the member concerned.
class MessageError : public std::runtime_error {
 public:
  enum class Case {
    syntax,                 // not JSON
    not_object,             // the top-level value is no object
    invalid_discriminator,  // "type" null, a fraction or exponent number, a list, an object
    missing_discriminator,  // no "type", or false
    unknown_discriminator,  // any other string, an integer, true
    missing_key,            // a required member is absent
    wrong_kind,             // a member holds a value of the wrong kind
    out_of_range,           // "status_code" outside the 32-bit signed range
    header_value,           // a header value holds a forbidden byte
    nesting,                // more than MESSAGE_MAX_DEPTH levels
  };

  MessageError(Case which, const std::string& text) : std::runtime_error(text), case_(which) {}

  Case which() const noexcept { return case_; }

 private:
  Case case_;
};

// The JSON form of the "headers" member: one member per name in first-added order, a string
// for a name with one value, a list of strings for a name with several.
namespace HeadersConverter {

void to_json(const HTTP::Headers& headers, std::string& out);

// `value` must be an object whose member values are strings; each sets its header to that
// one value, a later member of an equal name replacing the value and keeping the first
// member's place and spelling. Values get the header-value byte check; names get none.
// MessageError (naming `record`) otherwise.
HTTP::Headers from_json(JSON::Value value, std::string_view record = "Message");

}  // namespace HeadersConverter

// Compact JSON, members in field order, absent fields left out. Only the nesting limit
// (a body nesting more than MESSAGE_MAX_DEPTH - 1 levels) fails, with JSON::NestingError;
// `out` then holds a partial text.
void write_message(const Request& request, std::string& out);
void write_message(const Response& response, std::string& out);
void write_message(const Setting& setting, std::string& out);
void write_message(const Message& message, std::string& out);
std::string write_message(const Message& message);

// Reads one received text into its record: a plain Response straight, any other text in the
// two passes (the discriminator over the whole object, then the chosen record's members).
// MessageError on every failure.
Message read_message(std::string_view text);

// The reader's two roads, apart for tests: a plain Response read straight into its record, or
// nothing when the text is any other (then read_message takes the second road); and the
// whole reader over a JSON document, which reads every message and gives every failure.
std::optional<Response> read_plain_response(std::string_view text);
Message read_message_tree(std::string_view text);
