// The plain road of the reader: a Response in its usual form read by the JSON parser straight
// into its record; every other text goes to the whole reader (messages_read.cpp).
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <utility>

#include "platform/json_parts.hpp"
#include "shared/messages.hpp"
#include "shared/messages_checks.hpp"

namespace {

// The message every relay waits for, read by the JSON parser straight into its record, with no
// document in between. It takes only the plain form: one object with "type" "response", a
// string "id", an integer "status_code" in range, "headers" an object of valid string values
// under distinct names, and "body" a string or null, each member at most once and no other.
// On anything else it gives up and the whole reader runs, which gives the same record for what
// this one takes, and the exact failure for the rest.
class PlainResponse {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Response response;

  bool complete() const {
    return depth_ == 0 && (seen_ & REQUIRED) == REQUIRED && response.type == "response";
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) { return give_up(ec); }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return give_up(ec); }
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && key_ == HEADERS)) {
      ++depth_;
      return true;
    }
    return give_up(ec);
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.add(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 2) {
      name_ = text_.take(s);
      return true;
    }
    const std::string key = text_.take(s);
    key_ = key == "type"          ? TYPE
           : key == "id"          ? ID
           : key == "status_code" ? STATUS_CODE
           : key == "headers"     ? HEADERS
           : key == "body"        ? BODY
                                  : 0;
    if (key_ == 0 || (seen_ & key_) != 0) {
      return give_up(ec);
    }
    seen_ |= key_;
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.add(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 2) {
      return header(text_.take(s), ec);
    }
    if (depth_ != 1) {
      return give_up(ec);
    }
    switch (key_) {
      case TYPE:
        response.type = text_.take(s);
        return true;
      case ID:
        response.id = text_.take(s);
        return true;
      case BODY:
        response.body.emplace(std::in_place_type<std::string>, text_.take(s));
        return true;
      default:
        return give_up(ec);
    }
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t number, boost::json::string_view, boost::system::error_code& ec) {
    const auto status_code = MessageChecks::status_code(number);
    if (depth_ != 1 || key_ != STATUS_CODE || !status_code) {
      return give_up(ec);
    }
    response.status_code = *status_code;
    return true;
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) {
    return give_up(ec);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
    return give_up(ec);
  }
  bool on_bool(bool, boost::system::error_code& ec) { return give_up(ec); }
  bool on_null(boost::system::error_code& ec) {
    if (depth_ != 1 || key_ != BODY) {
      return give_up(ec);
    }
    response.body.reset();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  static constexpr unsigned TYPE = 1, ID = 2, STATUS_CODE = 4, HEADERS = 8, BODY = 16;
  static constexpr unsigned REQUIRED = TYPE | ID | STATUS_CODE | HEADERS;

  static bool give_up(boost::system::error_code& ec) {
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    return false;
  }

  bool header(const std::string& value, boost::system::error_code& ec) {
    try {
      MessageChecks::check_header_value(name_, value, "Response");
    } catch (const MessageError&) {
      return give_up(ec);
    }
    if (MessageChecks::repeats_name(response.headers, name_, &HTTP::Headers::Entry::name)) {
      return give_up(ec);
    }
    response.headers.add_unchecked(name_, value);
    return true;
  }

  std::size_t depth_ = 0;
  unsigned key_ = 0;      // the member of the message object being read
  unsigned seen_ = 0;     // the members read so far
  std::string name_;      // the header being read
  JSON::TextParts text_;  // the parts of a key or string so far
};

}  // namespace

std::optional<Response> read_plain_response(std::string_view text) {
  // The same parser and options as the whole reader's, so both take the same texts as JSON.
  boost::json::parse_options options;
  options.max_depth = MESSAGE_MAX_DEPTH;
  boost::json::basic_parser<PlainResponse> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.handler().complete()) {
    return std::nullopt;
  }
  return std::move(parser.handler().response);
}
