#pragma once
// What the framework adds to the platform's request context. Weir::Context holds the per-request
// fields its handlers hand on to one another; the application has the server build every
// request's context as one (or as a type of the application's own derived from it). The short
// operations below work on any context: read a request header, and set the response's status,
// headers and typed body. Those on the response return the context, so calls can follow one
// another. None of them catches a failure.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/context.hpp"
#include "platform/http/headers.hpp"
#include "platform/json.hpp"

namespace Weir {

namespace Parsers {
class ParameterBox;
}

class Context : public HTTP::Context {
 public:
  using HTTP::Context::Context;

  // The context of a request served by a Weir application (or built as one in a test): the
  // application's server builds no other kind.
  static Context& of(HTTP::Context& context) { return static_cast<Context&>(context); }
  static const Context& of(const HTTP::Context& context) {
    return static_cast<const Context&>(context);
  }

  // The failure handed to a registered error handler; set only just before such a handler runs.
  std::exception_ptr exception;
  // The parameters of the route that was found; unset until a pipeline or router stores them.
  std::shared_ptr<const Parsers::ParameterBox> parameters;
};

}  // namespace Weir

namespace Weir::Extensions::Context {

// The header's values joined with "," (no space); HTTP::KeyError when the request has none.
std::string get_req_header(HTTP::Context& context, std::string_view name);

// Sets every name of `headers` on the response, replacing its values there. Names are applied
// in order: a value with an invalid byte fails with std::invalid_argument, and the names
// before it stay set.
HTTP::Context& merge_resp_headers(HTTP::Context& context, const HTTP::Headers& headers);
// The same, taking the values over.
HTTP::Context& merge_resp_headers(HTTP::Context& context, HTTP::Headers&& headers);

// The response's own checks apply: 100 to 999, not closed, head not yet sent.
HTTP::Context& put_status(HTTP::Context& context, std::int32_t status);

// "application/json; charset=UTF-8" and the value as compact JSON. A value nested too deep
// fails with JSON::NestingError and adds nothing to the body.
HTTP::Context& json(HTTP::Context& context, const JSON::Value& value);
// A text as a JSON string.
HTTP::Context& json(HTTP::Context& context, std::string_view value);
inline HTTP::Context& json(HTTP::Context& context, const char* value) {
  return json(context, std::string_view(value));
}
inline HTTP::Context& json(HTTP::Context& context, const std::string& value) {
  return json(context, std::string_view(value));
}
// An absent value as null.
HTTP::Context& json(HTTP::Context& context, std::nullopt_t);

// "text/html; charset=UTF-8" and the text unchanged; no text writes nothing.
HTTP::Context& html(HTTP::Context& context, std::optional<std::string_view> body = std::nullopt);

// "text/plain; charset=UTF-8" and the text unchanged; no text writes nothing.
HTTP::Context& text(HTTP::Context& context, std::optional<std::string_view> body = std::nullopt);
// The same, taking the text over rather than copying it (a relayed body).
HTTP::Context& text(HTTP::Context& context, std::string&& body);
inline HTTP::Context& text(HTTP::Context& context, const char* value) {
  return text(context, std::optional<std::string_view>(value));
}
inline HTTP::Context& text(HTTP::Context& context, const std::string& value) {
  return text(context, std::optional<std::string_view>(value));
}

}  // namespace Weir::Extensions::Context
