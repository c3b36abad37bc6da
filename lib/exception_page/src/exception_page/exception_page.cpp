/*
 * Builds the HTML error page for a failed request. build_for_failure gets the message by
 * rethrowing the failure and gets the frames by parsing its backtrace lines, then calls
 * initialize. initialize copies everything the page shows into members: deduplicated query
 * parameters, response headers, the URL, a re-encoded query string and deduplicated cookies from
 * Set-Cookie. to_s renders only from those members, so initialize must run first. Values that vary
 * per request pass through append_escaped; the fixed markup, the style sheets and the project link
 * are written as they are.
 */
#include "exception_page/exception_page.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "backtracer/quote.hpp"
#include "exception_page/html.hpp"
#include "platform/ascii.hpp"
#include "platform/backtrace.hpp"

namespace {

using HTML::append_escaped;

// Rethrowing is the only way to reach what(). A null pointer or a failure that is not a
// std::exception gives an empty message, which first_line then shows as "Error".
std::string message_of(const std::exception_ptr& failure) {
  if (!failure) {
    return {};
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return {};
  }
}

// Space, or tab through carriage return (tab, LF, VT, FF, CR), decided without any locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Used so that cookie attribute names match whatever their letter case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ASCII::lower(c);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '+' becomes a space. A '%' is decoded only when two hex digits follow, so "a%41" gives "aA",
// while "%4" or "%zz" is kept literally.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Broken down with gmtime_r: fmt 9 writes a system_clock time point in local time.
std::string utc_now() {
  // to_time_t drops the fraction of a second, so the stamp has whole seconds, in the form
  // YYYY-MM-DD HH:MM:SS UTC.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", utc);
}

std::string display_path(const ExceptionPage::Frame& frame) {
  // The relative path is preferred, then the absolute one; with neither, the text is empty, and
  // has_display_path tells that case apart from an empty path.
  if (auto relative = frame.relative_path()) {
    return *relative;
  }
  return frame.path.value_or(std::string());
}

bool has_display_path(const ExceptionPage::Frame& frame) {
  return frame.relative_path().has_value() || frame.path.has_value();
}

std::string_view last_segment(std::string_view path) {
  // "src/a/b.cpp" gives "b.cpp"; a path with no slash is returned whole.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Values {a, b} become ["a", "b"], each one escaped by quote().
std::string quoted_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += Backtracer::quote(values[i]);
  }
  out += "]";
  return out;
}

// "none" marks an absent attribute, so it cannot be mistaken for an empty one, which shows as "".
std::string quoted_or_none(const std::optional<std::string>& value) {
  return value ? Backtracer::quote(*value) : std::string("none");
}

}  // namespace

// Support.

namespace ExceptionPageSupport {

// Splits on '&' and then at the first '=', so "a=b=c" gives a and b=c, and "x" gives x with an
// empty value. Empty pieces, as in "a=1&&b=2", are skipped. Order and duplicates are kept;
// initialize merges duplicates.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // With no '&' left, the rest becomes empty, which ends the loop after this piece.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// Letters, digits and -._~ are kept, a space becomes '+', and every other byte becomes %XX in
// upper case: "a b/c" gives "a+b%2Fc". form_decode turns the result back into the same text.
std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  return out;
}

std::optional<ExceptionPage::Cookie> parse_set_cookie(std::string_view header,
                                                      std::string creation_time) {
  // The loop pushes at least once, so parts[0] exists even for an empty header.
  std::vector<std::string_view> parts;
  while (true) {
    const auto semi = header.find(';');
    parts.push_back(strip(header.substr(0, semi)));
    if (semi == std::string_view::npos) {
      break;
    }
    header.remove_prefix(semi + 1);
  }
  const auto eq = parts[0].find('=');
  // An empty header, a first part with no '=', or a blank name all give nothing, and the caller
  // skips that header.
  if (eq == std::string_view::npos || strip(parts[0].substr(0, eq)).empty()) {
    return std::nullopt;
  }
  ExceptionPage::Cookie cookie;
  cookie.name = std::string(strip(parts[0].substr(0, eq)));
  cookie.value = std::string(strip(parts[0].substr(eq + 1)));
  cookie.creation_time = std::move(creation_time);
  std::string extension;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // Empty parts, from ";;" or a trailing ';', are skipped.
    if (part.empty()) {
      continue;
    }
    const auto split = part.find('=');
    // The attribute key is compared in lower case and the value is taken after the first '='. A
    // repeated attribute overwrites the earlier one, and Secure and HttpOnly are set whatever
    // value they carry.
    const std::string key = lower(strip(part.substr(0, split)));
    const std::string value = split == std::string_view::npos
                                  ? std::string()
                                  : std::string(strip(part.substr(split + 1)));
    if (key == "path") {
      cookie.path = value;
    } else if (key == "expires") {
      cookie.expires = value;
    } else if (key == "domain") {
      cookie.domain = value;
    } else if (key == "secure") {
      cookie.secure = true;
    } else if (key == "httponly") {
      cookie.http_only = true;
    } else if (key == "samesite") {
      cookie.samesite = value;
    } else if (key == "max-age") {
      cookie.max_age = value;
    } else {
      if (!extension.empty()) {
        extension += "; ";
      }
      // Unknown attributes keep their own text, trimmed but not lowercased, joined with "; ".
      extension += part;
    }
  }
  if (!extension.empty()) {
    cookie.extension = std::move(extension);
  }
  return cookie;
}

}  // namespace ExceptionPageSupport

std::string ExceptionPage::Cookie::description() const {
  // fmt writes the two flags as true or false; creation_time is written without quotes.
  return fmt::format(
      "name: {}\nvalue: {}\npath: {}\nexpires: {}\ndomain: {}\nsecure: {}\nhttp_only: {}\n"
      "samesite: {}\nextension: {}\nmax_age: {}\ncreation_time: {}",
      Backtracer::quote(name), Backtracer::quote(value), quoted_or_none(path),
      quoted_or_none(expires), quoted_or_none(domain), secure, http_only, quoted_or_none(samesite),
      quoted_or_none(extension), quoted_or_none(max_age), creation_time);
}

// Helpers.

std::string ExceptionPage::Helpers::label_for_frame(const Frame& frame) {
  if (auto module = frame.module_name()) {
    return *module;
  }
  if (!frame.path) {
    return "???";
  }
  for (const auto marker : RUNTIME_MARKERS) {
    if (frame.path->find(marker) != std::string::npos) {
      return std::string(RUNTIME_LABEL);
    }
  }
  return "app";
}

std::string ExceptionPage::Helpers::css_class_for_frame(const Frame& frame) {
  const std::string label = label_for_frame(frame);
  if (label == "app") {
    return "app";
  }
  if (label == "???") {
    return "unknown";
  }
  return "all";
}

// Building.

void ExceptionPage::build_for_failure(HTTP::Context& context, std::exception_ptr failure) {
  // The status must already be set on the response, since the title is taken from it.
  std::string page_title = "Error " + std::to_string(context.response.status());
  std::vector<Frame> parsed;
  // Frames are parsed only when the failure carries backtrace lines; otherwise the page has no
  // frames section.
  if (const auto lines = Runtime::backtrace_lines(failure); !lines.empty()) {
    parsed = Backtracer::parse(lines).frames;
  }
  initialize(context, message_of(failure), std::move(page_title), std::move(parsed));
}

void ExceptionPage::initialize(HTTP::Context& context, std::string message_text,
                               std::string title_text, std::vector<Frame> frame_list) {
  message = std::move(message_text);
  title = std::move(title_text);
  frames = std::move(frame_list);

  const auto pairs = ExceptionPageSupport::parse_query(context.request.query);
  params.clear();
  // A repeated name keeps its first position but takes the last value: "a=1&b=2&a=3" gives a=3
  // then b=2.
  for (const auto& [name, value] : pairs) {
    bool replaced = false;
    for (auto& entry : params) {
      if (entry.first == name) {
        entry.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      params.emplace_back(name, value);
    }
  }

  headers.clear();
  for (const auto& entry : context.response.headers()) {
    headers.emplace_back(entry.name, entry.values);
  }

  method = context.request.method;
  // A path that is empty or only whitespace is shown as "/"; any other path is kept exactly as
  // received.
  path = strip(context.request.path).empty() ? std::string("/") : context.request.path;

  url.clear();
  // Several Host values are joined with ','; with no Host header the URL is just the path.
  if (const auto* hosts = context.request.headers.values("Host")) {
    for (std::size_t i = 0; i < hosts->size(); ++i) {
      if (i > 0) {
        url += ',';
      }
      url += (*hosts)[i];
    }
  }
  url += path;

  query.clear();
  // Rebuilt from all the decoded pairs, duplicates included, not from the merged params, so the
  // encoding is normalized: "a=%41&b" is shown as "a=A&b=".
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) {
      query += '&';
    }
    query += ExceptionPageSupport::form_encode(name);
    query += '=';
    query += ExceptionPageSupport::form_encode(value);
  }

  cookies.clear();
  if (const auto* set_cookies = context.response.headers().values("Set-Cookie")) {
    // Every cookie parsed in this call gets the same timestamp.
    const std::string now = utc_now();
    for (const auto& header : *set_cookies) {
      auto cookie = ExceptionPageSupport::parse_set_cookie(header, now);
      if (!cookie) {
        continue;
      }
      // One cookie per name: a later one replaces the earlier in its place.
      bool replaced = false;
      for (auto& entry : cookies) {
        if (entry.first == cookie->name) {
          entry.second = *cookie;
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        cookies.emplace_back(cookie->name, std::move(*cookie));
      }
    }
  }
}

// Splits on '\n' and drops a '\r' just before it, so "a\r\nb\n" gives a and b. A trailing newline
// adds no empty last line, but a message of "\n" alone gives a single empty line.
std::vector<std::string> ExceptionPage::message_lines() const {
  std::vector<std::string> lines;
  std::string_view rest = message;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    if (feed == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(feed + 1);
  }
  return lines;
}

std::string ExceptionPage::first_line() const {
  auto lines = message_lines();
  // "Error" appears only when the message is empty, since any other message yields at least one
  // line.
  return lines.empty() ? std::string("Error") : std::move(lines.front());
}

// Rendering.

std::string ExceptionPage::to_s() const {
  std::string out;
  to_s(out);
  return out;
}

void ExceptionPage::to_s(std::string& out) const {
  // Writes the head, the two style sheets, the title block with the raw message, the frames
  // section only when there are frames, and the connection details last.
  const Styles page_styles = styles();
  const std::string heading = first_line();

  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  append_escaped(out, title);
  out += " at ";
  append_escaped(out, method);
  out += ' ';
  append_escaped(out, path);
  out += " - ";
  append_escaped(out, heading);
  out += "</title>\n<meta name=\"viewport\" content=\"width=device-width\">\n<style>\n";
  out += normalize_css();
  out += "</style>\n<style>\n";
  out += style_sheet(page_styles);
  out += "</style>\n</head>\n<body>\n";

  out += "<div class=\"top-details\">\n";
  out += "<a class=\"exception-logo\" href=\"";
  out += PROJECT_PAGE;
  out += "\" target=\"_blank\" rel=\"noopener\" aria-label=\"Project page\"></a>\n";
  out += "<header class=\"exception-info\" flow-id=\"exception-title\">\n<h5 class=\"struct\">";
  append_escaped(out, title);
  out += " <small>at ";
  append_escaped(out, method);
  out += ' ';
  append_escaped(out, path);
  out += "</small></h5>\n<h1 class=\"title\">";
  append_escaped(out, heading);
  out +=
      "</h1>\n<details class=\"raw-message\">\n"
      "<summary flow-id=\"see-raw-error-message\">See raw message</summary>\n"
      "<pre flow-id=\"raw-error-message\">";
  for (const auto& line : message_lines()) {
    // No line breaks between the lines inside <pre>: each line is a block of its own.
    out += "<span class=\"line\"><span class=\"code\">";
    append_escaped(out, line);
    out += "</span></span>";
  }
  out += "</pre>\n</details>\n</header>\n";
  if (!frames.empty()) {
    render_frames(out);
  }
  out += "</div>\n";
  render_connection(out);
  out += "</body>\n</html>\n";
}

void ExceptionPage::render_frames(std::string& out) const {
  out +=
      "<section class=\"code-explorer\">\n<div class=\"code-snippets\" flow-id=\"code-frames\">\n"
      "<input type=\"checkbox\" id=\"show-all-frames\" class=\"show-all-frames\" "
      "role=\"show-all-toggle\" flow-id=\"show-all-frames\">\n"
      "<label for=\"show-all-frames\" class=\"stack-trace-heading\">Show all frames</label>\n";
  // Each frame gets a radio button, with ids trace0, trace1 and so on, and the first one checked,
  // so the frame list can be used without any script.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    const std::string label = Helpers::label_for_frame(frame);
    const bool has_path = has_display_path(frame);
    const std::string shown_path = display_path(frame);

    out += "<div class=\"code-snippets-wrapper\">\n";
    out += fmt::format(
        "<input type=\"radio\" id=\"trace{0}\" name=\"stack-trace-list\" "
        "class=\"stack-trace-radio\"{1}>\n",
        i, i == 0 ? " checked" : "");
    out += fmt::format("<label for=\"trace{}\" class=\"stack-trace-item -{}\">", i,
                       Helpers::css_class_for_frame(frame));
    out += "<span class=\"left\"><span class=\"app\">";
    append_escaped(out, label);
    out += "</span><span class=\"filename\">";
    // With a path, the label shows it with its line number and its last segment; without one, the
    // method name stands in its place.
    if (has_path) {
      append_escaped(out, shown_path);
      if (frame.lineno) {
        out += fmt::format("<span class=\"line\">:{}</span>", *frame.lineno);
      }
      out += "</span></span><span class=\"info\">";
      append_escaped(out, last_segment(shown_path));
      out += "</span>";
    } else {
      append_escaped(out, frame.method);
      out += "</span></span>";
    }
    out += "</label>\n";

    out += "<div class=\"frame-info\" role=\"stack-trace-details\">\n";
    // With source context, each numbered line is printed and the one equal to the frame's line
    // number is highlighted; otherwise "No code available." is shown under the method name.
    if (const auto context = frame.context()) {
      out += "<div class=\"file\"><a href=\"#\">";
      append_escaped(out, shown_path);
      out += "</a></div>\n<pre class=\"code-block\">";
      for (const auto& [number, text] : context->to_h()) {
        out += frame.lineno && number == *frame.lineno ? "<span class=\"line -highlight\">"
                                                       : "<span class=\"line\">";
        out += fmt::format("<span class=\"ln\">{}</span><span class=\"code\">", number);
        append_escaped(out, text);
        out += "</span></span>";
      }
      out +=
          "</pre>\n<details class=\"frame-summary\">\n"
          "<summary flow-id=\"code-frame-summary\"><span class=\"app\">";
      append_escaped(out, label);
      out += "</span> ";
      append_escaped(out, frame.method);
      out += "</summary>\n<blockquote>";
      // The summary repeats the frame's own source line, trimmed.
      append_escaped(out, strip(context->context_line));
      out += "</blockquote>\n</details>\n";
    } else {
      out += "<div class=\"file\"><a href=\"#\">";
      append_escaped(out, frame.method);
      out += "</a></div>\n<div class=\"code-block-empty\">No code available.</div>\n";
    }
    out += "</div>\n</div>\n";
  }
  out += "</div>\n</section>\n";
}

void ExceptionPage::render_connection(std::string& out) const {
  // The Params section appears only when there are parameters, and the Session section only when
  // there are cookies; Request info and Headers always appear.
  out += "<div class=\"conn-info\">\n";
  if (!params.empty()) {
    out += "<details class=\"conn-details\" open>\n<summary>Params</summary>\n<dl>\n";
    for (const auto& [name, value] : params) {
      out += "<dt>";
      append_escaped(out, name);
      out += "</dt>\n<dd><pre>";
      // Values are quoted first and then HTML-escaped, so control characters and invalid bytes
      // show as escapes.
      append_escaped(out, Backtracer::quote(value));
      out += "</pre></dd>\n";
    }
    out += "</dl>\n</details>\n";
  }
  out +=
      "<details class=\"conn-details\">\n<summary>Request "
      "info</summary>\n<dl>\n<dt>URI:</dt>\n<dd>";
  append_escaped(out, url);
  out += "</dd>\n<dt>Query string:</dt>\n<dd>";
  append_escaped(out, query);
  out += "</dd>\n</dl>\n</details>\n";

  out += "<details class=\"conn-details\">\n<summary>Headers</summary>\n<dl>\n";
  for (const auto& [name, values] : headers) {
    out += "<dt>";
    append_escaped(out, name);
    out += "</dt>\n<dd>";
    // All values of one header name are shown together as a quoted list.
    append_escaped(out, quoted_list(values));
    out += "</dd>\n";
  }
  out += "</dl>\n</details>\n";

  if (!cookies.empty()) {
    out += "<details class=\"conn-details\">\n<summary>Session</summary>\n<dl>\n";
    for (const auto& [name, cookie] : cookies) {
      out += "<dt>";
      append_escaped(out, name);
      out += "</dt>\n<dd><pre>";
      append_escaped(out, cookie.description());
      out += "</pre></dd>\n";
    }
    out += "</dl>\n</details>\n";
  }
  out += "</div>\n";
}
