// The writers: each record as compact JSON, members in field order, absent fields left out.
#include <charconv>
#include <optional>
#include <variant>

#include "shared/messages.hpp"

namespace {

void write_body(const Body& body, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&body)) {
    JSON::write_string(*text, out);
  } else {
    // The message object and the "body" member's place take one level.
    JSON::write(std::get<JSON::Value>(body), out, MESSAGE_MAX_DEPTH - 1);
  }
}

// A member's name is one of the wire format's own, none of which needs an escape: it is written
// as it stands.
void write_member(std::string_view key, std::string& out) {
  out += ",\"";
  out += key;
  out += "\":";
}

}  // namespace

namespace HeadersConverter {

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

}  // namespace HeadersConverter

namespace {

// The members a request and a response both end with, and the record's end.
void write_headers_and_body(const HTTP::Headers& headers, const std::optional<Body>& body,
                            std::string& out) {
  write_member("headers", out);
  HeadersConverter::to_json(headers, out);
  if (body) {
    write_member("body", out);
    write_body(*body, out);
  }
  out += '}';
}

}  // namespace

void write_message(const Request& request, std::string& out) {
  out += "{\"type\":";
  JSON::write_string(request.type, out);
  write_member("id", out);
  JSON::write_string(request.id, out);
  write_member("method", out);
  JSON::write_string(request.method, out);
  write_member("path", out);
  JSON::write_string(request.path, out);
  write_headers_and_body(request.headers, request.body, out);
}

void write_message(const Response& response, std::string& out) {
  out += "{\"type\":";
  JSON::write_string(response.type, out);
  write_member("id", out);
  JSON::write_string(response.id, out);
  write_member("status_code", out);
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, response.status_code).ptr;
  out.append(digits, end);
  write_headers_and_body(response.headers, response.body, out);
}

void write_message(const Setting& setting, std::string& out) {
  out += "{\"type\":";
  JSON::write_string(setting.type, out);
  write_member("key", out);
  JSON::write_string(setting.key, out);
  if (setting.value) {
    write_member("value", out);
    JSON::write_string(*setting.value, out);
  }
  out += '}';
}

void write_message(const Message& message, std::string& out) {
  std::visit([&out](const auto& record) { write_message(record, out); }, message);
}

namespace {

// Room for the message's texts and its fixed parts, so that the output grows at most once
// more (for a JSON body, whose size is not known ahead).
std::size_t size_hint(const HTTP::Headers& headers, const std::optional<Body>& body) {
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
  return 48 + setting.type.size() + setting.key.size() +
         (setting.value ? setting.value->size() : 0);
}

}  // namespace

std::string write_message(const Message& message) {
  std::string out;
  out.reserve(size_hint(message));
  write_message(message, out);
  return out;
}
