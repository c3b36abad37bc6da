// The whole reader: the text becomes a JSON document, the discriminator picks the record, and
// the record reads its members, with the exact failure for every text that is no message.
// read_message tries the plain road (messages_plain.cpp) first.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>

#include "shared/messages.hpp"
#include "shared/messages_checks.hpp"

namespace {

using Case = MessageError::Case;

// The value as it appears in a failure text; long values are cut so that a failure on a
// large body stays short.
std::string shown(const JSON::Value& value) {
  // Values are cut to the first 64 bytes of their written JSON, then "..." is added, so a 100-byte
  // written value is shown as 67 bytes.
  constexpr std::size_t LIMIT = 64;
  std::string text;
  try {
    text = JSON::write(value, MESSAGE_MAX_DEPTH);
  } catch (const JSON::NestingError&) {
    // Writing throws NestingError past the message's depth limit; the failure then shows only the
    // name of the value's kind.
    return std::string(JSON::describe(value.kind()));
  }
  if (text.size() > LIMIT) {
    text.resize(LIMIT);
    text += "...";
  }
  return text;
}

// Every kind failure has the same shape: the expected kind, the key and the record, then the found
// kind's description and its shown (possibly cut) value.
[[noreturn]] void wrong_kind(std::string_view expected, std::string_view key,
                             std::string_view record, const JSON::Value& found) {
  throw MessageError(Case::wrong_kind,
                     fmt::format("Expected {} for \"{}\" in {}, got {} {}", expected, key, record,
                                 JSON::describe(found.kind()), shown(found)));
}

// The record pass. Every record reads its members in order from the compact copy: a known
// key sets its field (a later one replacing an earlier one), anything else is skipped.
class RecordReader {
 public:
  // The record name is only viewed, not copied, so it must outlive the reader; each caller here
  // passes a string literal.
  explicit RecordReader(std::string_view record) : record_(record) {}

  // A string is moved into the field and a null leaves it unchanged. Integers and true get past
  // the discriminator pass and fail here: with {"type":1,"type":"request",...} the last "type"
  // picks Request, then the first one fails as a wrong kind.
  void read_type(JSON::Value& value, std::string& type) const {
    if (value.is_string()) {
      type = std::move(value.as_string());
    } else if (!value.is_null()) {
      wrong_kind("a string", "type", record_, value);
    }
  }

  // The string is moved out of the compact copy, leaving that member emptied; each member is
  // visited once, so nothing reads it again.
  std::string read_string(std::string_view key, JSON::Value& value) const {
    if (!value.is_string()) {
      wrong_kind("a string", key, record_, value);
    }
    return std::move(value.as_string());
  }

  std::int32_t read_status_code(JSON::Value& value) const {
    // An integer token only: 200.0 and 2e2 name the same number but are not integers here.
    if (!value.is_integer()) {
      wrong_kind("an integer", "status_code", record_, value);
    }
    // The token is parsed to 64 bits, then narrowed. 3000000000 parses but is above 2147483647,
    // and 99999999999999999999 fails from_chars itself; both give out_of_range. A negative such as
    // -5 is in range and is taken.
    const std::string& text = value.number_text();
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    const auto status_code = ec == std::errc{} && end == text.data() + text.size()
                                 ? MessageChecks::status_code(number)
                                 : std::nullopt;
    if (!status_code) {
      throw MessageError(Case::out_of_range,
                         fmt::format("\"status_code\" in {} is outside the 32-bit range: {}",
                                     record_, shown(value)));
    }
    return *status_code;
  }

  HTTP::Headers read_headers(JSON::Value& value) const {
    // The member is moved into the converter, which checks the kind and the header values and
    // merges equal names.
    return HeadersConverter::from_json(std::move(value), record_);
  }

  // Static because it cannot fail: null clears the body, a string becomes a text body, and any
  // other kind is kept whole as a JSON body.
  static std::optional<Body> read_body(JSON::Value& value) {
    if (value.is_null()) {
      return std::nullopt;
    }
    if (value.is_string()) {
      return Body(std::in_place_type<std::string>, std::move(value.as_string()));
    }
    return Body(std::in_place_type<JSON::Value>, std::move(value));
  }

  // Called only after the member loop, so a kind failure in any member is reported before a
  // missing required member.
  void require(bool present, std::string_view key) const {
    if (!present) {
      throw MessageError(Case::missing_key,
                         fmt::format("Missing required member \"{}\" in {}", key, record_));
    }
  }

 private:
  std::string_view record_;
};

// Members are read in text order; a repeated key is read again, checked again, and replaces the
// field. "type" is not required here because the discriminator pass has already found one; "body"
// is optional.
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

// The same pattern as read_request, with the integer "status_code" in place of "method" and
// "path".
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
      // A null clears the value, so {"key":"k","value":"a","value":null} ends with no value; any
      // other non-string fails as a wrong kind.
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

HTTP::Headers from_json(JSON::Value value, std::string_view record) {
  if (!value.is_object()) {
    wrong_kind("an object", "headers", record, value);
  }
  auto& members = value.as_object();
  bool repeated = false;
  // Members are checked in text order, so the first bad one is the one reported; the header names
  // themselves are not checked.
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, member] = members[i];
    if (!member.is_string()) {
      throw MessageError(Case::wrong_kind,
                         fmt::format("Expected a string for header \"{}\" in \"headers\" of {}, "
                                     "got {} {}",
                                     name, record, JSON::describe(member.kind()), shown(member)));
    }
    MessageChecks::check_header_value(name, member.as_string(), record);
    // Each name is compared only with the members before it; once a repeat is found, the || skips
    // the comparisons for the rest.
    repeated = repeated || MessageChecks::repeats_name(std::span(members.data(), i), name,
                                                       &JSON::Value::Member::first);
  }
  // Names are not checked, so the map's checked setters cannot be used; the unchecked add
  // appends to a present name, so equal names are merged here first.
  if (repeated) {
    // Equal names keep the spelling and place of their first occurrence and the value of their
    // last: a:"1", b:"2", A:"3", with a and A equal under names_equal, become a:"3", b:"2".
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
  // After the merge each name occurs once, so each add makes its own entry with one value.
  for (const auto& [name, member] : members) {
    headers.add_unchecked(name, member.as_string());
  }
  return headers;
}

}  // namespace HeadersConverter

Message read_message_tree(std::string_view text) {
  // Discriminator pass: the whole object becomes the compact copy, under the message's
  // nesting limit, and "type" is sought among its members.
  JSON::Value copy;
  try {
    // Parse failures become MessageErrors, and nesting past the limit is told apart from any other
    // syntax failure.
    copy = JSON::parse(text, MESSAGE_MAX_DEPTH);
  } catch (const JSON::NestingError&) {
    throw MessageError(Case::nesting,
                       fmt::format("Message nests deeper than {} levels", MESSAGE_MAX_DEPTH));
  } catch (const JSON::ParseError& failure) {
    throw MessageError(Case::syntax, fmt::format("Message is not JSON: {}", failure.what()));
  }
  if (!copy.is_object()) {
    throw MessageError(Case::not_object, fmt::format("Expected an object for Message, got {} {}",
                                                     JSON::describe(copy.kind()), shown(copy)));
  }
  auto& members = copy.as_object();
  const JSON::Value* discriminator = nullptr;
  // Every "type" member is examined. The last usable one is the discriminator, but any unusable
  // one, such as null, fails at once even when a later one is usable.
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
  // A false discriminator counts as missing. True and integers name no record and fall through to
  // the unknown failure below.
  if (discriminator->is_bool() && !discriminator->as_bool()) {
    throw MessageError(Case::missing_discriminator,
                       "Missing discriminator \"type\" in Message: false");
  }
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
  // Reached for a string that names no record, for true, and for any integer; the failure shows
  // the value as written JSON.
  throw MessageError(
      Case::unknown_discriminator,
      fmt::format("Unknown discriminator \"type\" in Message: {}", shown(*discriminator)));
}

Message read_message(std::string_view text) {
  // When the plain road gives up, the whole reader parses the same text again from its start, so
  // every Request, Setting or non-plain Response is parsed twice.
  if (auto response = read_plain_response(text)) {
    return std::move(*response);
  }
  return read_message_tree(text);
}
