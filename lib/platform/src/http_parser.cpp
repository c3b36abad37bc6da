#include "http_parser.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <new>

#include "platform/ascii.hpp"
#include "platform/http/headers.hpp"

namespace HTTP::detail {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;

namespace {

constexpr const char* kMalformed = "Malformed request body";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

enum class Codings { Chunked, Unknown, Malformed };

// A Transfer-Encoding list: chunked alone; a chunked that is not last (or twice), or no coding
// at all, is malformed; any other list holds a coding this server does not apply.
Codings check_codings(std::string_view list) {
  std::size_t count = 0;
  bool chunked_last = false;
  bool chunked_early = false;
  for_each_list_element(list, [&](std::string_view element) {
    chunked_early = chunked_early || chunked_last;
    chunked_last = ASCII::iequals(element, "chunked");
    ++count;
  });
  if (count == 0 || chunked_early) {
    return Codings::Malformed;
  }
  return count == 1 && chunked_last ? Codings::Chunked : Codings::Unknown;
}

}  // namespace

void split_target(std::string_view target, std::string& path, std::string& query) {
  auto rest = target;
  if (!rest.empty() && rest.front() != '/') {
    // absolute-form (RFC 9112 section 3.2.2): the path starts after the authority.
    const auto scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos && scheme_end > 0 &&
        rest.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
      const auto authority = rest.substr(scheme_end + 3);
      const auto path_start = authority.find_first_of("/?#");
      rest =
          path_start == std::string_view::npos ? std::string_view{} : authority.substr(path_start);
    }
  }
  const auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) {
    rest = rest.substr(0, fragment);
  }
  const auto question = rest.find('?');
  if (question == std::string_view::npos) {
    path.assign(rest);
    query.clear();
  } else {
    path.assign(rest.substr(0, question));
    query.assign(rest.substr(question + 1));
  }
  if (path.find_first_not_of(" \t") == std::string::npos) {
    path.assign(1, '/');  // not a literal assign: g++ 12 -Wrestrict false positive at -O3
  }
}

// Beast's parser with callbacks that write straight into the request and the body decoder.
class RequestReader::Parser : public beast_http::basic_parser<true> {
 public:
  Request* request = nullptr;  // only while the head is parsed
  bool in_head = true;
  bool transfer_encoding = false;
  bool length_field = false;     // a Content-Length line came
  std::string transfer_codings;  // every Transfer-Encoding line, joined with ","
  bool unknown_coding = false;   // refused for a transfer coding other than chunked
  bool discard = false;
  bool finished = false;
  bool too_large = false;
  // Between chunks (and before the first) the next bytes are a size line, or the last chunk
  // and the trailer section; a chunk after the first starts with the previous one's CRLF.
  std::uint64_t chunk_left = 0;
  bool after_chunk = false;
  ContentCoding coding = ContentCoding::Identity;
  std::string charset;
  std::size_t limit = 0;
  std::unique_ptr<BodyDecoder> decoder;
  std::exception_ptr failure;
  std::string body;

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    request->method.assign(method.data(), method.size());
    request->target.assign(target.data(), target.size());
    request->version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    split_target(std::string_view(target.data(), target.size()), request->path, request->query);
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(beast_http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    if (!in_head) {
      return;  // trailer fields of a chunked body are not headers of the request
    }
    if (field == beast_http::field::transfer_encoding) {
      if (transfer_encoding) {
        transfer_codings += ',';
      }
      transfer_encoding = true;
      transfer_codings.append(value.data(), value.size());
    } else if (field == beast_http::field::content_length) {
      length_field = true;
    }
    request->headers.add_unchecked(std::string_view(name.data(), name.size()),
                                   std::string_view(value.data(), value.size()));
  }

  void on_header_impl(error_code& ec) override {
    in_head = false;
    if (!transfer_encoding) {
      return;
    }
    // Only chunked is a transfer coding this server removes. A chunked that is not the last
    // coding (or with a Content-Length beside it) leaves the end of the body unknown: 400 (RFC
    // 9112 section 6.3). Any other coding is one it does not understand: 501 (section 6.1),
    // rather than relaying a body still in that coding.
    const auto verdict = check_codings(transfer_codings);
    if (length_field || verdict == Codings::Malformed ||
        (verdict == Codings::Chunked && !chunked())) {
      ec = beast_http::error::bad_transfer_encoding;
    } else if (verdict == Codings::Unknown) {
      unknown_coding = true;
      ec = beast_http::error::bad_transfer_encoding;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view bytes, error_code& ec) override {
    deliver(std::string_view(bytes.data(), bytes.size()), ec);
    return bytes.size();
  }

  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code&) override {
    chunk_left = size;
    after_chunk = after_chunk || size > 0;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                 error_code& ec) override {
    chunk_left -= bytes.size();
    deliver(std::string_view(bytes.data(), bytes.size()), ec);
    return bytes.size();
  }

  void on_finish_impl(error_code& ec) override {
    finished = true;
    if (discard || !decoder) {
      return;
    }
    try {
      body = decoder->finish();
    } catch (...) {
      fail(ec);
    }
  }

  void deliver(std::string_view bytes, error_code& ec) {
    if (discard || bytes.empty()) {
      return;
    }
    try {
      if (!decoder) {
        decoder = std::make_unique<BodyDecoder>(coding, charset, limit);
      }
      decoder->feed(bytes);
    } catch (...) {
      fail(ec);
    }
  }

  void fail(error_code& ec) {
    failure = std::current_exception();
    try {
      std::rethrow_exception(failure);
    } catch (const BodyTooLarge&) {
      too_large = true;
    } catch (...) {
    }
    ec = beast_http::error::bad_chunk;
  }
};

RequestReader::RequestReader(const Limits& limits)
    : limits_(limits), parser_(std::make_unique<Parser>()) {
  set_limits();
}

void RequestReader::set_limits() {
  parser_->header_limit(
      static_cast<std::uint32_t>(limits_.request_line + limits_.header_block + 8));
  parser_->body_limit(static_cast<std::uint64_t>(limits_.body));
  parser_->limit = limits_.body;
}

void RequestReader::restart() {
  Parser* block = parser_.release();
  block->~Parser();
  try {
    // The block is reused in place, so a keep-alive connection allocates no parser per request.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): parser_ owns what is built in it
    parser_.reset(::new (static_cast<void*>(block)) Parser());
  } catch (...) {
    // The block holds no parser now: it goes back, and a new one is made the usual way.
    ::operator delete(static_cast<void*>(block));
    parser_ = std::make_unique<Parser>();
  }
  set_limits();
  line_scan_ = 0;
  head_scan_ = 0;
  chunk_line_scan_ = 0;
  trailer_scan_ = 0;
  has_body_ = false;
  http10_ = false;
  expects_continue_ = false;
  refusal_ = 0;
  coding_ = ContentCoding::Identity;
  charset_.clear();
  failure_ = nullptr;
}

RequestReader::~RequestReader() = default;

bool RequestReader::keep_alive() const { return parser_->keep_alive(); }

std::optional<std::uint64_t> RequestReader::remaining() const {
  if (!parser_->is_header_done()) {
    return std::nullopt;
  }
  const auto left = parser_->content_length_remaining();
  return left ? std::optional<std::uint64_t>(*left) : std::nullopt;
}

bool RequestReader::body_done() const { return !has_body_ || parser_->finished; }

HeadResult RequestReader::read_head(std::string_view input, Request& request) {
  using Kind = HeadResult::Kind;
  const std::size_t skipped = skip_empty_lines(input);
  const auto view = input.substr(skipped);
  const HeadResult measured = measure_head(view);
  if (measured.kind == Kind::NeedMore) {
    return {Kind::NeedMore, skipped, 0};
  }
  if (measured.kind == Kind::Refused) {
    return measured;
  }
  const HeadResult parsed = parse_head(view.substr(0, measured.consumed), request);
  if (parsed.kind != Kind::Complete) {
    return parsed;
  }
  read_body_fields(request);
  return {Kind::Complete, skipped + parsed.consumed, 0};
}

// Empty lines before a request line are ignored (RFC 9112 section 2.2).
std::size_t RequestReader::skip_empty_lines(std::string_view input) {
  std::size_t skipped = 0;
  while (input.size() - skipped >= 2 && input[skipped] == '\r' && input[skipped + 1] == '\n') {
    skipped += 2;
  }
  if (skipped > 0) {
    line_scan_ = 0;
    head_scan_ = 0;
  }
  return skipped;
}

// Where the head in `view` ends (Complete, its size in `consumed`), or the bound it is past.
// What was scanned is remembered, so a head that comes a byte at a time is not scanned again.
HeadResult RequestReader::measure_head(std::string_view view) {
  using Kind = HeadResult::Kind;
  const HeadResult more{Kind::NeedMore, 0, 0};
  if (view.empty()) {
    return more;
  }
  const auto line_feed = view.find('\n', line_scan_);
  if (line_feed == std::string_view::npos) {
    line_scan_ = view.size();
    const auto shortest = view.size() - (view.back() == '\r' ? 1 : 0);
    if (shortest > limits_.request_line) {
      return {Kind::Refused, 0, 414};
    }
    return more;
  }
  line_scan_ = line_feed;
  if (line_feed == 0 || view[line_feed - 1] != '\r') {
    return {Kind::Refused, 0, 400};
  }
  const auto line = line_feed - 1;
  if (line > limits_.request_line) {
    return {Kind::Refused, 0, 414};
  }

  const auto end = view.find("\r\n\r\n", std::max(head_scan_, line));
  if (end == std::string_view::npos) {
    head_scan_ = std::max(line, view.size() >= 3 ? view.size() - 3 : 0);
    // What is there so far, less at most one byte of the final empty line.
    if (view.size() - (line + 2) > limits_.header_block + 1) {
      return {Kind::Refused, 0, 431};
    }
    return more;
  }
  if (end - line > limits_.header_block) {
    return {Kind::Refused, 0, 431};
  }
  return {Kind::Complete, end + 4, 0};
}

// The whole head, through Beast into `request`.
HeadResult RequestReader::parse_head(std::string_view head, Request& request) {
  using Kind = HeadResult::Kind;
  parser_->request = &request;
  error_code ec;
  const auto used = parser_->put(boost::asio::const_buffer(head.data(), head.size()), ec);
  parser_->request = nullptr;
  if (ec == beast_http::error::body_limit) {
    return {Kind::Refused, 0, 413};
  }
  if (ec == beast_http::error::header_limit) {
    return {Kind::Refused, 0, 431};
  }
  if (ec && parser_->unknown_coding) {
    return {Kind::Refused, 0, 501};
  }
  if (ec || !parser_->is_header_done() || used != head.size()) {
    return {Kind::Refused, 0, 400};
  }
  return {Kind::Complete, used, 0};
}

// What the head says of the body: whether there is one, its coding and charset, whether the
// client waits for a 100 (Continue); a POST or PUT without one gets Content-Length 0.
void RequestReader::read_body_fields(Request& request) {
  http10_ = request.version == "HTTP/1.0";
  const auto length = parser_->content_length();
  has_body_ = parser_->chunked() || (length && *length > 0);
  request.set_body_source(nullptr, has_body_);
  if (!has_body_) {
    if (request.method == "POST" || request.method == "PUT") {
      request.headers.set("Content-Length", "0");
    }
    return;
  }
  if (const auto encoding = request.headers.get_opt("Content-Encoding")) {
    coding_ = content_coding_of(*encoding);
    if (coding_ != ContentCoding::Identity) {
      request.headers.erase("Content-Encoding");
      request.headers.erase("Content-Length");
    }
  }
  if (const auto type = request.headers.get_opt("Content-Type")) {
    charset_ = charset_of(*type);
  }
  parser_->coding = coding_;
  parser_->charset = charset_;
  if (!http10_) {
    if (const auto expect = request.headers.get_opt("Expect")) {
      expects_continue_ = ASCII::iequals(*expect, "100-continue");
    }
  }
}

// Beast waits for a whole size line, and after the last chunk for the whole trailer section,
// however long they grow, and reads a quoted extension value past the end of its line: so the
// head of each chunk is measured here, and Beast is handed exactly that head once it is here.
RequestReader::ChunkHead RequestReader::check_chunk_header(std::string_view input) {
  auto rest = input;
  std::size_t lead = 0;
  if (parser_->after_chunk) {
    if (rest.size() < 2) {
      return {};
    }
    if (rest[0] != '\r' || rest[1] != '\n') {
      return {400, kMalformed};  // chunk data not followed by CRLF
    }
    rest.remove_prefix(2);
    lead = 2;
  }
  // chunk-size [ chunk-ext ] CRLF (RFC 9112 section 7.1).
  const auto sized = rest.substr(0, limits_.chunk_line + 1);
  const auto line = sized.find('\r', chunk_line_scan_);
  if (line == std::string_view::npos) {
    if (rest.size() > limits_.chunk_line) {
      return {400, "Chunk line too long"};
    }
    chunk_line_scan_ = sized.size();
    return {};
  }
  if (rest.size() == line + 1) {
    return {};
  }
  if (rest[line + 1] != '\n') {
    return {400, kMalformed};
  }
  chunk_line_scan_ = line;
  // Once the trailer search has begun, this is known to be the last chunk.
  if (trailer_scan_ == 0) {
    std::size_t digits = 0;
    bool zero = true;
    while (digits < line && is_hex_digit(rest[digits])) {
      zero = zero && rest[digits] == '0';
      ++digits;
    }
    if (digits == 0 || !zero) {
      return {0, nullptr, lead + line + 2};
    }
  }
  // The last chunk: its line's CRLF, the trailer fields, then an empty line.
  const auto window = rest.substr(line, limits_.trailers + 4);
  const auto end = window.find("\r\n\r\n", trailer_scan_);
  if (end != std::string_view::npos) {
    return {0, nullptr, lead + line + end + 4};
  }
  if (window.size() == limits_.trailers + 4) {
    return {431, "Trailer section too large"};
  }
  // The end may start in the last three bytes, once more arrive.
  trailer_scan_ = window.size() >= 3 ? window.size() - 3 : 0;
  return {};
}

void RequestReader::fail(std::exception_ptr failure, int refusal) {
  failure_ = std::move(failure);
  refusal_ = refusal;
  std::rethrow_exception(failure_);
}

std::size_t RequestReader::feed(std::string_view input) {
  if (failure_) {
    std::rethrow_exception(failure_);
  }
  // Beast's parser is not eager: each call takes one step (the head of a chunk, or body
  // bytes), so every chunk's head is measured before Beast reads it.
  std::size_t used = 0;
  while (!body_done() && used < input.size()) {
    auto rest = input.substr(used);
    bool whole_head = false;
    if (parser_->chunked() && parser_->chunk_left == 0) {
      const auto head = check_chunk_header(rest);
      if (head.refusal != 0) {
        fail(std::make_exception_ptr(BadFraming(head.why)), head.refusal);
      }
      if (head.size == 0) {
        break;
      }
      chunk_line_scan_ = 0;
      trailer_scan_ = 0;
      rest = rest.substr(0, head.size);
      whole_head = true;
    }
    error_code ec;
    const auto step = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    used += step;
    if (ec == beast_http::error::need_more && !whole_head) {
      break;
    }
    if (ec) {
      if (parser_->failure) {
        fail(parser_->failure, parser_->too_large ? 413 : 0);
      }
      if (ec == beast_http::error::body_limit) {
        fail(std::make_exception_ptr(BodyTooLarge()), 413);
      }
      fail(std::make_exception_ptr(BadFraming(kMalformed)), 400);
    }
    if (step == 0) {
      break;
    }
  }
  return used;
}

std::size_t RequestReader::read_body(std::string_view input) {
  parser_->discard = false;
  return feed(input);
}

std::size_t RequestReader::skip_body(std::string_view input) {
  parser_->discard = true;
  return feed(input);
}

std::string RequestReader::take_body() { return std::move(parser_->body); }

}  // namespace HTTP::detail
