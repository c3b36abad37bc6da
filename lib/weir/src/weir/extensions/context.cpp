/*
 * The typed-body helpers share one shape: set Content-Type on the response, append the body
 * through response.write, then hand back the same context. html and text go through typed_body,
 * while the JSON forms and the moved-text form do the same steps inline so they can build or pass
 * on their own string.
 */
#include "weir/extensions/context.hpp"

namespace Weir::Extensions::Context {

namespace {

constexpr std::string_view CONTENT_TYPE = "Content-Type";

HTTP::Context& typed_body(HTTP::Context& context, std::string_view type,
                          std::optional<std::string_view> body) {
  // The type is set even when no body follows, so html(context) with no text only labels the
  // response; the exception handler uses it that way before writing its page.
  context.response.headers().set(CONTENT_TYPE, type);
  if (body) {
    context.response.write(*body);
  }
  return context;
}

}  // namespace

std::string get_req_header(HTTP::Context& context, std::string_view name) {
  const auto* values = context.request.headers.values(name);
  if (values == nullptr) {
    throw HTTP::KeyError("Missing header: " + std::string(name));
  }
  std::string joined;
  // Values are joined in the order the request holds them: values "a" and "b" give "a,b", and a
  // single value comes back unchanged.
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (i > 0) {
      joined += ',';
    }
    joined += (*values)[i];
  }
  return joined;
}

HTTP::Context& merge_resp_headers(HTTP::Context& context, const HTTP::Headers& headers) {
  for (const auto& entry : headers) {
    context.response.headers().set(entry.name, entry.values);
  }
  return context;
}

HTTP::Context& merge_resp_headers(HTTP::Context& context, HTTP::Headers&& headers) {
  // The entries taken from release are moved into the response one name at a time, so their value
  // lists are passed on as rvalues.
  for (auto& entry : headers.release()) {
    context.response.headers().set(entry.name, std::move(entry.values));
  }
  return context;
}

HTTP::Context& put_status(HTTP::Context& context, std::int32_t status) {
  context.response.set_status(status);
  return context;
}

HTTP::Context& json(HTTP::Context& context, const JSON::Value& value) {
  // The header is set before the text is built, so a NestingError from JSON::write leaves
  // Content-Type changed although the body is untouched.
  context.response.headers().set(CONTENT_TYPE, "application/json; charset=UTF-8");
  // Written to a text first, so a value nested too deep leaves the body as it was.
  std::string text = JSON::write(value);
  context.response.write(std::move(text));
  return context;
}

HTTP::Context& json(HTTP::Context& context, std::string_view value) {
  context.response.headers().set(CONTENT_TYPE, "application/json; charset=UTF-8");
  std::string text;
  // `text` starts empty, so after the call it holds only the value written as a JSON string.
  JSON::write_string(value, text);
  context.response.write(std::move(text));
  return context;
}

HTTP::Context& json(HTTP::Context& context, std::nullopt_t) {
  context.response.headers().set(CONTENT_TYPE, "application/json; charset=UTF-8");
  // No writer call is needed: the absent value is always the text null.
  context.response.write("null");
  return context;
}

HTTP::Context& html(HTTP::Context& context, std::optional<std::string_view> body) {
  return typed_body(context, "text/html; charset=UTF-8", body);
}

HTTP::Context& text(HTTP::Context& context, std::optional<std::string_view> body) {
  return typed_body(context, "text/plain; charset=UTF-8", body);
}

// Same steps as typed_body, but the string is handed to write as an rvalue rather than as a view.
HTTP::Context& text(HTTP::Context& context, std::string&& body) {
  context.response.headers().set(CONTENT_TYPE, "text/plain; charset=UTF-8");
  context.response.write(std::move(body));
  return context;
}

}  // namespace Weir::Extensions::Context
