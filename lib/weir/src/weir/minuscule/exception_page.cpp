#include "weir/minuscule/exception_page.hpp"

#include <fmt/format.h>

#include "platform/http/response.hpp"

namespace Weir::Minuscule {

namespace {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string message_of(const std::exception_ptr& failure) {
  if (!failure) {
    return {};
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string render_exception_page(HTTP::Context& context, std::exception_ptr failure) {
  const int status = context.response.status();
  std::string title = std::to_string(status);
  if (const auto reason = HTTP::Response::reason_phrase(status); !reason.empty()) {
    title += ' ';
    title += reason;
  }
  const std::string heading = escape_html(title);
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>{0}</title>\n</head>\n"
      "<body>\n<h1>{0}</h1>\n<p>{1}</p>\n</body>\n</html>\n",
      heading, escape_html(message_of(failure)));
}

}  // namespace Weir::Minuscule
