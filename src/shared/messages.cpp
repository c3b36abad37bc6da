/*
 * Writes wire messages as compact JSON appended to a string, and reads received texts back into
 * records. Reading first tries PlainResponse, a streaming parser handler that accepts only the
 * plain response form and fills a Response as tokens arrive. Any refusal falls back to
 * read_message_tree. That function parses the whole text into a JSON value, picks the record by
 * its "type" member, and hands the members to read_request, read_response or read_setting. Those
 * readers check each member's kind and the required keys through RecordReader. HeadersConverter
 * carries headers both ways for both paths.
 */
#include "shared/messages.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace {

using Case = MessageError::Case;

// The value as it appears in a failure text; long values are cut so that a failure on a
// large body stays short.
std::string shown(const JSON::Value& value) {
  constexpr std::size_t LIMIT = 64;
  std::string text;
  try {
    // Writing can fail only by nesting too deep; such a value is shown by its kind alone, so
    // building a failure text never throws a second error.
    text = JSON::write(value, MESSAGE_MAX_DEPTH);
  } catch (const JSON::NestingError&) {
    return std::string(JSON::describe(value.kind()));
  }
  // A 100-character text becomes its first 64 characters plus "...", 67 in all.
  if (text.size() > LIMIT) {
    text.resize(LIMIT);
    text += "...";
  }
  return text;
}

// Never returns; the thrown text names the expected kind, the member, the record being read and
// what was found, for example a number given for "id" in Request.
[[noreturn]] void wrong_kind(std::string_view expected, std::string_view key,
                             std::string_view record, const JSON::Value& found) {
  throw MessageError(Case::wrong_kind,
                     fmt::format("Expected {} for \"{}\" in {}, got {} {}", expected, key, record,
                                 JSON::describe(found.kind()), shown(found)));
}

// A text body becomes a JSON string. A JSON body may throw JSON::NestingError, leaving `out`
// partly written.
void write_body(const Body& body, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&body)) {
    JSON::write_string(*text, out);
  } else {
    // The message object and the "body" member's place take one level.
    JSON::write(std::get<JSON::Value>(body), out, MESSAGE_MAX_DEPTH - 1);
  }
}

// Opens a member after an earlier one. Each writer starts with "type", so the leading comma is
// always preceded by a member.
void write_member(std::string_view key, std::string& out) {
  out += ',';
  JSON::write_string(key, out);
  out += ':';
}

// The record pass. Every record reads its members in order from the compact copy: a known
// key sets its field (a later one replacing an earlier one), anything else is skipped.
class RecordReader {
 public:
  explicit RecordReader(std::string_view record) : record_(record) {}

  // A string replaces the default type and null leaves it as it is. Any other kind fails, so an
  // integer "type" that the discriminator pass let through still fails here.
  void read_type(JSON::Value& value, std::string& type) const {
    if (value.is_string()) {
      type = std::move(value.as_string());
    } else if (!value.is_null()) {
      wrong_kind("a string", "type", record_, value);
    }
  }

  std::string read_string(std::string_view key, JSON::Value& value) const {
    if (!value.is_string()) {
      wrong_kind("a string", key, record_, value);
    }
    // Moves the text out of the compact copy; each member value is read once, so nothing reads the
    // emptied value afterwards.
    return std::move(value.as_string());
  }

  std::int32_t read_status_code(JSON::Value& value) const {
    // An integer token only: 200.0 and 2e2 name the same number but are not integers here.
    if (!value.is_integer()) {
      wrong_kind("an integer", "status_code", record_, value);
    }
    // The token's own text is parsed, not a converted number. A value too large even for 64 bits
    // makes from_chars report an error, and so reaches out_of_range like 2147483648 does.
    const std::string& text = value.number_text();
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc{} || end != text.data() + text.size() ||
        number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
      throw MessageError(Case::out_of_range,
                         fmt::format("\"status_code\" in {} is outside the 32-bit range: {}",
                                     record_, shown(value)));
    }
    return static_cast<std::int32_t>(number);
  }

  HTTP::Headers read_headers(JSON::Value& value) const {
    // The value is moved into the converter, which takes it by value.
    return HeadersConverter::from_json(std::move(value), record_);
  }

  // Null gives an absent body, the same as leaving "body" out. Numbers, booleans, lists and
  // objects are kept as a JSON value.
  static std::optional<Body> read_body(JSON::Value& value) {
    if (value.is_null()) {
      return std::nullopt;
    }
    if (value.is_string()) {
      return Body(std::in_place_type<std::string>, std::move(value.as_string()));
    }
    return Body(std::in_place_type<JSON::Value>, std::move(value));
  }

  void require(bool present, std::string_view key) const {
    if (!present) {
      throw MessageError(Case::missing_key,
                         fmt::format("Missing required member \"{}\" in {}", key, record_));
    }
  }

 private:
  std::string_view record_;
};

// Kind failures are raised while the members are walked, in their text order. Missing keys are
// checked only after the walk, in the fixed order id, method, path, headers, so only the first
// absent one is named. "type" keeps its default unless a string member sets it.
Request read_request(JSON::Value::Object& members) {
  const RecordReader reader("Request");
  Request request;
  bool id = false, method = false, path = false, headers = false;
  for (auto& [key, value] : members) {
    if (key == "type") {
      reader.read_type(value, request.type);
    } else if (key == "id") {
      request.id = reader.read_string(key, value);
      id = true;
    } else if (key == "method") {
      request.method = reader.read_string(key, value);
      method = true;
    } else if (key == "path") {
      request.path = reader.read_string(key, value);
      path = true;
    } else if (key == "headers") {
      request.headers = reader.read_headers(value);
      headers = true;
    } else if (key == "body") {
      request.body = RecordReader::read_body(value);
    }
  }
  reader.require(id, "id");
  reader.require(method, "method");
  reader.require(path, "path");
  reader.require(headers, "headers");
  return request;
}

// Same scheme as read_request; "status_code" must be an integer token within 32 bits, and "body"
// stays optional.
Response read_response(JSON::Value::Object& members) {
  const RecordReader reader("Response");
  Response response;
  bool id = false, status_code = false, headers = false;
  for (auto& [key, value] : members) {
    if (key == "type") {
      reader.read_type(value, response.type);
    } else if (key == "id") {
      response.id = reader.read_string(key, value);
      id = true;
    } else if (key == "status_code") {
      response.status_code = reader.read_status_code(value);
      status_code = true;
    } else if (key == "headers") {
      response.headers = reader.read_headers(value);
      headers = true;
    } else if (key == "body") {
      response.body = RecordReader::read_body(value);
    }
  }
  reader.require(id, "id");
  reader.require(status_code, "status_code");
  reader.require(headers, "headers");
  return response;
}

Setting read_setting(JSON::Value::Object& members) {
  const RecordReader reader("Setting");
  Setting setting;
  bool key_seen = false;
  for (auto& [key, value] : members) {
    if (key == "type") {
      reader.read_type(value, setting.type);
    } else if (key == "key") {
      setting.key = reader.read_string(key, value);
      key_seen = true;
    } else if (key == "value") {
      // A null "value" clears any earlier string, so {"value":"a","value":null} leaves the setting
      // without a value.
      if (value.is_null()) {
        setting.value.reset();
      } else {
        setting.value = reader.read_string(key, value);
      }
    }
  }
  reader.require(key_seen, "key");
  return setting;
}

}  // namespace

namespace HeadersConverter {

// Names come out in the order the map iterates them. A name with exactly one value gets a plain
// string; any other count, zero included, gets a list.
void to_json(const HTTP::Headers& headers, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& entry : headers) {
    if (!first) {
      out += ',';
    }
    first = false;
    JSON::write_string(entry.name, out);
    out += ':';
    if (entry.values.size() == 1) {
      JSON::write_string(entry.values.front(), out);
      continue;
    }
    out += '[';
    for (std::size_t i = 0; i < entry.values.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      JSON::write_string(entry.values[i], out);
    }
    out += ']';
  }
  out += '}';
}

// The first pass validates every member before anything is built. It also notes whether any two
// names compare equal under names_equal; after the first repeat is found, the inner scan stops
// running.
HTTP::Headers from_json(JSON::Value value, std::string_view record) {
  if (!value.is_object()) {
    wrong_kind("an object", "headers", record, value);
  }
  auto& members = value.as_object();
  bool repeated = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, member] = members[i];
    if (!member.is_string()) {
      throw MessageError(Case::wrong_kind,
                         fmt::format("Expected a string for header \"{}\" in \"headers\" of {}, "
                                     "got {} {}",
                                     name, record, JSON::describe(member.kind()), shown(member)));
    }
    try {
      HTTP::Headers::validate_value(member.as_string());
    } catch (const std::invalid_argument& failure) {
      throw MessageError(Case::header_value,
                         fmt::format("Invalid value for header \"{}\" in \"headers\" of {}: {}",
                                     name, record, failure.what()));
    }
    for (std::size_t j = 0; j < i && !repeated; ++j) {
      repeated = HTTP::Headers::names_equal(members[j].first, name);
    }
  }
  // Names are not checked, so the map's checked setters cannot be used; the unchecked add
  // appends to a present name, so equal names are merged here first.
  if (repeated) {
    JSON::Value::Object merged;
    for (auto& member : members) {
      auto held = std::find_if(merged.begin(), merged.end(), [&](const auto& entry) {
        return HTTP::Headers::names_equal(entry.first, member.first);
      });
      if (held == merged.end()) {
        merged.push_back(std::move(member));
      } else {
        held->second = std::move(member.second);
      }
    }
    members = std::move(merged);
  }
  HTTP::Headers headers;
  for (const auto& [name, member] : members) {
    // Every value was checked as a string in the first pass, so as_string cannot fail here.
    headers.add_unchecked(name, member.as_string());
  }
  return headers;
}

}  // namespace HeadersConverter

// Members are written in the order type, id, method, path, headers, body. Any string is escaped by
// JSON::write_string, and an absent body leaves no "body" member at all.
void write_message(const Request& request, std::string& out) {
  out += "{\"type\":";
  JSON::write_string(request.type, out);
  write_member("id", out);
  JSON::write_string(request.id, out);
  write_member("method", out);
  JSON::write_string(request.method, out);
  write_member("path", out);
  JSON::write_string(request.path, out);
  write_member("headers", out);
  HeadersConverter::to_json(request.headers, out);
  if (request.body) {
    write_member("body", out);
    write_body(*request.body, out);
  }
  out += '}';
}

void write_message(const Response& response, std::string& out) {
  out += "{\"type\":";
  JSON::write_string(response.type, out);
  write_member("id", out);
  JSON::write_string(response.id, out);
  write_member("status_code", out);
  // Sixteen bytes hold any 32-bit value, whose longest form is "-2147483648" at 11 characters, so
  // to_chars cannot run out of room.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, response.status_code).ptr;
  out.append(digits, end);
  write_member("headers", out);
  HeadersConverter::to_json(response.headers, out);
  if (response.body) {
    write_member("body", out);
    write_body(*response.body, out);
  }
  out += '}';
}

void write_message(const Setting& setting, std::string& out) {
  out += "{\"type\":";
  JSON::write_string(setting.type, out);
  write_member("key", out);
  JSON::write_string(setting.key, out);
  // An absent value leaves no "value" member; the reader treats an explicit null the same way.
  if (setting.value) {
    write_member("value", out);
    JSON::write_string(*setting.value, out);
  }
  out += '}';
}

void write_message(const Message& message, std::string& out) {
  // Dispatches to the overload for the variant's current record.
  std::visit([&out](const auto& record) { write_message(record, out); }, message);
}

namespace {

// Room for the message's texts and its fixed parts, so that the output grows at most once
// more (for a JSON body, whose size is not known ahead).
std::size_t size_hint(const HTTP::Headers& headers, const std::optional<Body>& body) {
  // Sixteen covers the braces and the "headers" and "body" punctuation. Each name adds 8 for
  // quotes, colon, comma and list brackets, and each value adds 3 for quotes and comma. Escaping
  // can still make the text longer than the hint. For example, one header "Host" with value "a"
  // gives 16 + 12 + 4 = 32.
  std::size_t size = 16;
  for (const auto& entry : headers) {
    size += entry.name.size() + 8;
    for (const auto& value : entry.values) {
      size += value.size() + 3;
    }
  }
  if (body) {
    if (const auto* text = std::get_if<std::string>(&*body)) {
      size += text->size() + 10;
    }
  }
  return size;
}

// The 64 and 48 cover the fixed keys and their punctuation; a JSON body adds nothing, so writing
// it may grow the string.
std::size_t size_hint(const Message& message) {
  if (const auto* request = std::get_if<Request>(&message)) {
    return 64 + request->type.size() + request->id.size() + request->method.size() +
           request->path.size() + size_hint(request->headers, request->body);
  }
  if (const auto* response = std::get_if<Response>(&message)) {
    return 64 + response->type.size() + response->id.size() +
           size_hint(response->headers, response->body);
  }
  const auto& setting = std::get<Setting>(message);
  return 48 + setting.type.size() + setting.key.size() + (setting.value ? setting.value->size() : 0);
}

}  // namespace

std::string write_message(const Message& message) {
  std::string out;
  // Reserving first means a text-only message is written without reallocating, unless escaping
  // expands it.
  out.reserve(size_hint(message));
  write_message(message, out);
  return out;
}

namespace {

// The message every relay waits for, read by the JSON parser straight into its record, with no
// document in between. It takes only the plain form: one object with "type" "response", a
// string "id", an integer "status_code" in range, "headers" an object of valid string values
// under distinct names, and "body" a string or null, each member at most once and no other.
// On anything else it gives up and the whole reader runs, which gives the same record for what
// this one takes, and the exact failure for the rest.
class PlainResponse {
 public:
  // basic_parser reads these size limits from its handler; the largest size_t sets none of its own
  // here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Response response;

  // Depth 0 means the message object has closed. All members except "body" must have been seen,
  // and a "type" other than exactly "response" is refused even though every other member read
  // fine.
  bool complete() const {
    return depth_ == 0 && (seen_ & REQUIRED) == REQUIRED && response.type == "response";
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  // Any list gives up, so a header with several values, or a list body, goes to the whole reader.
  bool on_array_begin(boost::system::error_code& ec) { return give_up(ec); }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return give_up(ec); }
  // Only the message object and the object directly under "headers" are entered. An object body or
  // a nested header value gives up; key_ still names the member whose value is starting.
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && key_ == HEADERS)) {
      ++depth_;
      return true;
    }
    return give_up(ec);
  }
  // The parser balances objects itself, so no check is needed here.
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }

  // The parser may deliver a long key in several parts; they collect in text_ until on_key brings
  // the last one.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // At depth 2 a key is a header name, held until its value arrives. At depth 1 an unknown member
  // or a repeated one gives up, since the whole reader skips the first and lets the last copy of
  // the second win.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 2) {
      name_ = finish(s);
      return true;
    }
    const std::string key = finish(s);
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
    text_.append(s.data(), s.size());
    return true;
  }
  // A string is accepted only at depth 2 as a header value, or at depth 1 for "type", "id" or
  // "body". A string "status_code" or "headers", or a whole document that is a string, gives up,
  // and the whole reader reports the failure.
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 2) {
      return header(finish(s), ec);
    }
    if (depth_ != 1) {
      return give_up(ec);
    }
    switch (key_) {
      case TYPE:
        response.type = finish(s);
        return true;
      case ID:
        response.id = finish(s);
        return true;
      case BODY:
        response.body.emplace(std::in_place_type<std::string>, finish(s));
        return true;
      default:
        return give_up(ec);
    }
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  // Only "status_code" may hold an integer, and only within the 32-bit signed range; 2147483648
  // gives up and the whole reader reports out_of_range.
  bool on_int64(std::int64_t number, boost::json::string_view, boost::system::error_code& ec) {
    if (depth_ != 1 || key_ != STATUS_CODE || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
      return give_up(ec);
    }
    response.status_code = static_cast<std::int32_t>(number);
    return true;
  }
  // The parser calls this only for integers above the signed 64-bit maximum, which are always
  // outside the 32-bit range.
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) {
    return give_up(ec);
  }
  // Fractions and exponents, such as 200.0 or 2e2, give up, matching the whole reader's
  // integer-token rule.
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
    return give_up(ec);
  }
  bool on_bool(bool, boost::system::error_code& ec) { return give_up(ec); }
  // Null is accepted only as the body; a repeated "body" has already given up in on_key.
  bool on_null(boost::system::error_code& ec) {
    if (depth_ != 1 || key_ != BODY) {
      return give_up(ec);
    }
    response.body.reset();
    return true;
  }
  // Reached only when the parse options allow comments, which the default options do not.
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  static constexpr unsigned TYPE = 1, ID = 2, STATUS_CODE = 4, HEADERS = 8, BODY = 16;
  static constexpr unsigned REQUIRED = TYPE | ID | STATUS_CODE | HEADERS;

  // A false return with an error set stops the parser at once; read_plain_response sees the error
  // and returns nothing.
  static bool give_up(boost::system::error_code& ec) {
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    return false;
  }

  // The whole text of a key or string whose last part is `s`.
  std::string finish(boost::json::string_view s) {
    if (text_.empty()) {
      return std::string(s.data(), s.size());
    }
    text_.append(s.data(), s.size());
    std::string whole = std::move(text_);
    text_.clear();
    return whole;
  }

  // A forbidden byte or a repeated name gives up, so that the whole reader can report the
  // header_value failure or merge the repeats.
  bool header(const std::string& value, boost::system::error_code& ec) {
    try {
      HTTP::Headers::validate_value(value);
    } catch (const std::invalid_argument&) {
      return give_up(ec);
    }
    for (const auto& entry : response.headers) {
      if (HTTP::Headers::names_equal(entry.name, name_)) {
        return give_up(ec);
      }
    }
    response.headers.add_unchecked(name_, value);
    return true;
  }

  // 0 outside the message, 1 inside the message object, 2 inside "headers".
  std::size_t depth_ = 0;
  unsigned key_ = 0;   // the member of the message object being read
  unsigned seen_ = 0;  // the members read so far
  std::string name_;   // the header being read
  std::string text_;   // the parts of a key or string so far
};

}  // namespace

std::optional<Response> read_plain_response(std::string_view text) {
  // The same parser and options as the whole reader's, so both take the same texts as JSON.
  boost::json::parse_options options;
  options.max_depth = MESSAGE_MAX_DEPTH;
  boost::json::basic_parser<PlainResponse> parser(options);
  boost::system::error_code ec;
  // Passing false for `more` marks the text as the whole document, so a truncated object fails.
  // Checking `used` as well refuses any text left after the object.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.handler().complete()) {
    return std::nullopt;
  }
  return std::move(parser.handler().response);
}

Message read_message_tree(std::string_view text) {
  // Discriminator pass: the whole object becomes the compact copy, under the message's
  // nesting limit, and "type" is sought among its members.
  JSON::Value copy;
  try {
    // Nesting beyond the limit is reported as its own case, apart from other syntax failures.
    copy = JSON::parse(text, MESSAGE_MAX_DEPTH);
  } catch (const JSON::NestingError&) {
    throw MessageError(Case::nesting, fmt::format("Message nests deeper than {} levels",
                                                  MESSAGE_MAX_DEPTH));
  } catch (const JSON::ParseError& failure) {
    throw MessageError(Case::syntax, fmt::format("Message is not JSON: {}", failure.what()));
  }
  if (!copy.is_object()) {
    throw MessageError(Case::not_object,
                       fmt::format("Expected an object for Message, got {} {}",
                                   JSON::describe(copy.kind()), shown(copy)));
  }
  auto& members = copy.as_object();
  const JSON::Value* discriminator = nullptr;
  // Every "type" member must have a usable kind, and the last one found decides. So "type":5
  // passes this check and later fails as unknown, while "type":5.0 fails here as invalid.
  for (const auto& [key, value] : members) {
    if (key != "type") {
      continue;
    }
    const bool usable = value.is_string() || value.is_bool() || value.is_integer();
    if (!usable) {
      throw MessageError(Case::invalid_discriminator,
                         fmt::format("Invalid kind of discriminator \"type\" in Message: {} {}",
                                     JSON::describe(value.kind()), shown(value)));
    }
    discriminator = &value;
  }
  if (discriminator == nullptr) {
    throw MessageError(Case::missing_discriminator, "Missing discriminator \"type\" in Message");
  }
  // Only false counts as missing; true, like an integer, falls through to the unknown case below.
  if (discriminator->is_bool() && !discriminator->as_bool()) {
    throw MessageError(Case::missing_discriminator,
                       "Missing discriminator \"type\" in Message: false");
  }
  // A string is matched exactly: "Response" or " response" is unknown.
  if (discriminator->is_string()) {
    const std::string& name = discriminator->as_string();
    if (name == "request") {
      return read_request(members);
    }
    if (name == "response") {
      return read_response(members);
    }
    if (name == "setting") {
      return read_setting(members);
    }
  }
  throw MessageError(Case::unknown_discriminator,
                     fmt::format("Unknown discriminator \"type\" in Message: {}",
                                 shown(*discriminator)));
}

// The plain path is tried first. When it refuses, the whole text is parsed again from the start,
// so a refused text costs two parses.
Message read_message(std::string_view text) {
  if (auto response = read_plain_response(text)) {
    return std::move(*response);
  }
  return read_message_tree(text);
}
