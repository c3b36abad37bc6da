/*
 * Builds an HTTP/1.1 response and sends it. Handlers set a status and headers and write into a
 * buffer, and flush or finish turn that buffer into bytes on the wire. The first flush picks the
 * framing once. A bodiless status gets none, a consistent declared Content-Length is used as it
 * stands, HTTP/1.1 otherwise gets chunked, and HTTP/1.0 reads until close. send_streamed then
 * sends each buffered part under that framing. When finish comes before any flush, the head and
 * the whole body go out together with a measured Content-Length.
 */
#include <array>
#include <charconv>
#include <stdexcept>

#include "platform/http/response.hpp"

namespace HTTP {

namespace {

// A 64-bit value has at most 20 decimal digits, so the 24-byte buffer always fits and the result
// of to_chars needs no error check.
void append_decimal(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Lowercase hex with no prefix, as chunk size lines use it: 300 gives "12c".
void append_hex(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  out.append(digits, end);
}

// Accepts only a whole run of decimal digits. Empty text, a sign, spaces or trailing bytes give
// nothing, and so does a value past 2^64-1, which from_chars reports as out of range.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Empty for a code with no listed phrase, so head then writes the status line with nothing after
// the space.
std::string_view Response::reason_phrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// The guard for anything that changes the head: such a change must come before the head goes out
// and before the response is closed.
void Response::check_open() const {
  if (closed_) {
    throw std::runtime_error("Closed stream");
  }
  if (headers_sent_) {
    throw std::runtime_error("Headers already sent");
  }
}

// The range is checked before the state, so a bad code throws invalid_argument even on a closed
// response.
void Response::set_status(int code) {
  if (code < 100 || code > 999) {
    throw std::invalid_argument("Invalid HTTP status code: " + std::to_string(code));
  }
  check_open();
  status_ = code;
}

// Body bytes may still be written after the head is sent, and they go out on the next flush; only
// a closed response refuses them.
void Response::write(std::string_view bytes) {
  if (closed_) {
    throw std::runtime_error("Closed stream");
  }
  buffer_.append(bytes);
}

// An empty buffer takes over the string's storage instead of appending to it.
void Response::write(std::string&& bytes) {
  if (closed_) {
    throw std::runtime_error("Closed stream");
  }
  if (buffer_.empty()) {
    buffer_ = std::move(bytes);
  } else {
    buffer_.append(bytes);
  }
}

// Replaces whatever the handler set with a plain-text body such as "404 Not Found\n" and closes
// the response, so later writes throw. The bytes go out on finish.
void Response::respond_with_status(int code) {
  if (code < 100 || code > 999) {
    throw std::invalid_argument("Invalid HTTP status code: " + std::to_string(code));
  }
  check_open();
  status_ = code;
  headers_.clear();
  buffer_.clear();
  headers_.set("Content-Type", "text/plain");
  append_decimal(buffer_, static_cast<std::uint64_t>(code));
  buffer_ += ' ';
  buffer_ += reason_phrase(code);
  buffer_ += '\n';
  closed_ = true;
}

// Gives nothing when the field is absent, when any value is not plain decimal, or when repeated
// values disagree. "10" and "10" give 10, while "10" and "12" give nothing, and the response is
// then framed as if no length had been declared.
std::optional<std::uint64_t> Response::declared_length() const {
  const auto* values = headers_.values("Content-Length");
  if (values == nullptr) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> length;
  for (const auto& value : *values) {
    const auto parsed = parse_length(value);
    if (!parsed || (length && *length != *parsed)) {
      return std::nullopt;
    }
    length = parsed;
  }
  return length;
}

// Records the framing for send_streamed. A Connection: close set by the handler, or a body that
// ends with the connection, turns keep-alive off. An upgrade leaves the Connection fields exactly
// as the handler set them.
std::string Response::head(Framing framing, std::uint64_t length) {
  framing_ = framing;
  const bool upgrading = framing == Framing::Upgrade;
  bool client_told_close = false;
  if (!upgrading) {
    client_told_close = headers_.includes_word("Connection", "close");
    if (client_told_close || framing == Framing::UntilClose) {
      keep_alive_ = false;
    }
  }

  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  append_decimal(out, static_cast<std::uint64_t>(status_));
  out += ' ';
  out += reason_phrase(status_);
  out += "\r\n";
  for (const auto& entry : headers_) {
    // The framing of the body is this side's alone: a header copied from elsewhere must not
    // contradict it.
    if (Headers::names_equal(entry.name, "Content-Length") ||
        Headers::names_equal(entry.name, "Transfer-Encoding")) {
      continue;
    }
    for (const auto& value : entry.values) {
      out += entry.name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  switch (framing) {
    case Framing::Length:
      out += "Content-Length: ";
      append_decimal(out, length);
      out += "\r\n";
      break;
    case Framing::Chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::None:
    case Framing::UntilClose:
    case Framing::Upgrade:
      break;
  }
  // A close the handler already set is not repeated. An HTTP/1.0 client keeps the connection only
  // when told to, so keep-alive is spelled out for it.
  if (!upgrading) {
    if (!keep_alive_ && !client_told_close) {
      out += "Connection: close\r\n";
    } else if (keep_alive_ && http10_ && !headers_.includes_word("Connection", "keep-alive")) {
      out += "Connection: keep-alive\r\n";
    }
  }
  out += "\r\n";
  return out;
}

// Sends the head, when given, and the buffered body under framing_, in one write where it can. A
// HEAD answer or a bodiless one sends no body bytes, yet the buffer is still cleared. Without an
// output the bytes are dropped.
boost::asio::awaitable<void> Response::send_streamed(std::string head, bool last) {
  if (output_ == nullptr) {
    buffer_.clear();
    co_return;
  }
  std::array<std::string_view, 4> pieces;
  std::size_t count = 0;
  if (!head.empty()) {
    pieces[count++] = head;
  }
  std::string size_line;
  const bool body_goes_out = !head_only_ && framing_ != Framing::None;
  if (body_goes_out) {
    switch (framing_) {
      case Framing::Chunked:
        // Each non-empty flush becomes one chunk. An empty flush sends nothing unless it is the
        // last, which ends the body with the zero-size chunk and an empty trailer section. For 5
        // bytes on the last call this sends "5\r\n", then the bytes, then "\r\n0\r\n\r\n".
        if (!buffer_.empty()) {
          append_hex(size_line, buffer_.size());
          size_line += "\r\n";
          pieces[count++] = size_line;
          pieces[count++] = buffer_;
          pieces[count++] = last ? std::string_view("\r\n0\r\n\r\n") : std::string_view("\r\n");
        } else if (last) {
          pieces[count++] = "0\r\n\r\n";
        }
        break;
      case Framing::Length: {
        // Bytes past the declared length would be read as the start of another response.
        const auto sent = std::min<std::uint64_t>(remaining_, buffer_.size());
        if (sent < buffer_.size()) {
          keep_alive_ = false;
        }
        if (sent > 0) {
          pieces[count++] = std::string_view(buffer_).substr(0, sent);
        }
        remaining_ -= sent;
        // A body shorter than its declared length leaves the client waiting for bytes that will
        // not come, so the connection must end after it.
        if (last && remaining_ != 0) {
          keep_alive_ = false;
        }
        break;
      }
      // UntilClose sends the bytes as they are, and the connection's end marks the end of the
      // body.
      default:
        if (!buffer_.empty()) {
          pieces[count++] = buffer_;
        }
        break;
    }
  }
  // One part goes out through write, and more than one through write_all as a single gathered
  // write. With no parts nothing is sent.
  if (count == 1) {
    co_await output_->write(pieces[0]);
  } else if (count > 1) {
    co_await output_->write_all(std::span<const std::string_view>(pieces.data(), count));
  }
  buffer_.clear();
}

// Does nothing after finish or once an upgrade is set. The first call decides the framing, and
// later calls only send what was written since.
boost::asio::awaitable<void> Response::flush() {
  if (finished_ || upgrade_) {
    co_return;
  }
  std::string first;
  if (!headers_sent_) {
    headers_sent_ = true;
    if (bodiless_status()) {
      first = head(Framing::None, 0);
    } else if (const auto declared = declared_length()) {
      remaining_ = *declared;
      first = head(Framing::Length, *declared);
    } else if (!http10_) {
      first = head(Framing::Chunked, 0);
    } else {
      first = head(Framing::UntilClose, 0);
    }
  }
  co_await send_streamed(std::move(first), false);
}

// Runs only once. If nothing was flushed yet, the whole body is known and goes out with its
// measured length. Otherwise the rest goes out under the framing flush chose, with the closing
// chunk when the framing is chunked.
boost::asio::awaitable<void> Response::finish() {
  if (finished_) {
    co_return;
  }
  finished_ = true;
  closed_ = true;
  if (upgrade_) {
    co_return;
  }
  if (headers_sent_) {
    co_await send_streamed({}, true);
    co_return;
  }
  headers_sent_ = true;
  if (bodiless_status()) {
    // 1xx, 204 and 304 carry no body and no framing header (RFC 9110 sections 15.2, 15.3.5,
    // 15.4.5). A client reads a 1xx as interim and waits on for a final answer that will
    // not come: ending the connection tells it so.
    if (status_ < 200) {
      keep_alive_ = false;
    }
    auto only = head(Framing::None, 0);
    buffer_.clear();
    if (output_ != nullptr) {
      co_await output_->write(only);
    }
    co_return;
  }
  std::string complete;
  if (head_only_) {
    // A HEAD answer's Content-Length is the GET's (RFC 9110 section 9.3.2): only the handler
    // knows it, so the field goes out only when the handler set it (as file sending does),
    // never measured from what was written.
    const auto declared = declared_length();
    complete = declared ? head(Framing::Length, *declared) : head(Framing::None, 0);
  } else {
    // head drops any Content-Length the handler set and uses the buffered size instead: 12
    // buffered bytes go out with Content-Length: 12.
    complete = head(Framing::Length, buffer_.size());
  }
  if (output_ == nullptr) {
    buffer_.clear();
    co_return;
  }
  // A HEAD answer sends its head alone, even when the handler wrote a body.
  if (head_only_ || buffer_.empty()) {
    co_await output_->write(complete);
  } else {
    const std::array<std::string_view, 2> pieces{complete, buffer_};
    co_await output_->write_all(pieces);
  }
  buffer_.clear();
}

// Sends a head with no framing field and keeps the procedure; from then on flush and finish send
// nothing. check_open makes this throw once a head has already gone out.
boost::asio::awaitable<void> Response::upgrade(UpgradeProcedure procedure) {
  check_open();
  headers_sent_ = true;
  auto upgrade_head = head(Framing::Upgrade, 0);
  buffer_.clear();
  if (output_ != nullptr) {
    co_await output_->write(upgrade_head);
  }
  upgrade_ = std::move(procedure);
}

}  // namespace HTTP
