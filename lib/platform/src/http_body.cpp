/*
 * Streams a request body through up to two stages and collects the result. feed hands each chunk
 * to Inflater when a content coding is set, counting inflated bytes against the limit. produce
 * then passes it to Converter when the charset is not UTF-8, and append adds the output to body_,
 * counted against the same limit. finish flushes both stages in that order and moves the body out.
 * Both stages keep state between chunks (the first two bytes of a deflate body, an incomplete
 * charset sequence), so chunks must come in order and finish must come last.
 */
#include "http_body.hpp"

#include <iconv.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "platform/ascii.hpp"
#include "platform/http/headers.hpp"

namespace HTTP::detail {

namespace {

// Size of the stack output buffers in Inflater::run and Converter::convert; larger output reaches
// the sink in several calls.
constexpr std::size_t kPiece = 16 * 1024;

// Charset names as registered (RFC 2978) are short tokens. Anything else never reaches
// iconv_open, whose names may carry "//" suffixes that change what it does.
bool plausible_charset(std::string_view name) {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':' || c == '+' || c == '(' ||
                    c == ')';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Only a single coding is recognised: " GZIP " gives Gzip, while "gzip, br" or "br" give Identity
// and the body is taken as sent.
ContentCoding content_coding_of(std::string_view content_encoding) {
  const auto coding = trim_whitespace(content_encoding);
  if (ASCII::iequals(coding, "gzip")) {
    return ContentCoding::Gzip;
  }
  if (ASCII::iequals(coding, "deflate")) {
    return ContentCoding::Deflate;
  }
  return ContentCoding::Identity;
}

// The first parameter named charset wins. For text/plain; Charset="utf\-8" the quoted value loses
// its quotes and the backslash, giving utf-8.
std::string charset_of(std::string_view content_type) {
  auto rest = content_type;
  const auto first = rest.find(';');
  if (first == std::string_view::npos) {
    return {};
  }
  rest.remove_prefix(first + 1);
  while (!rest.empty()) {
    const auto end = rest.find(';');
    auto parameter = trim_whitespace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !ASCII::iequals(trim_whitespace(parameter.substr(0, equals)), "charset")) {
      continue;
    }
    auto value = trim_whitespace(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash escapes the next character only when that character is not the closing
        // quote; a backslash right before the closing quote is kept.
        if (value[i] == '\\' && i + 2 < value.size()) {
          ++i;
        }
        unquoted += value[i];
      }
      return unquoted;
    }
    return std::string(value);
  }
  return {};
}

bool is_utf8_charset(std::string_view charset) {
  return charset.empty() || ASCII::iequals(charset, "utf-8");
}

// Created only for gzip or deflate. The zlib stream starts lazily: for gzip at the first chunk,
// for deflate once its first two bytes are held in lead and show which format it is.
struct BodyDecoder::Inflater {
  explicit Inflater(ContentCoding coding) : gzip(coding == ContentCoding::Gzip) {}
  ~Inflater() {
    if (started) {
      inflateEnd(&stream);
    }
  }

  [[noreturn]] void corrupt(const char* why) const {
    std::string message = gzip ? "Corrupt gzip body" : "Corrupt deflate body";
    message += ": ";
    message += stream.msg != nullptr ? stream.msg : why;
    throw std::runtime_error(message);
  }

  void start(bool zlib_wrapped) {
    // gzip: 16 + window bits. DEFLATE: RFC 9110 names the zlib format, but many clients send
    // raw DEFLATE; both are accepted, told apart by the zlib header.
    const int window_bits = gzip ? 16 + MAX_WBITS : (zlib_wrapped ? MAX_WBITS : -MAX_WBITS);
    if (inflateInit2(&stream, window_bits) != Z_OK) {
      throw std::runtime_error("Failed to set up inflation");
    }
    started = true;
  }

  // RFC 1950 header check: method 8, a window of at most 32K (CINFO <= 7), and CMF*256 + FLG a
  // multiple of 31. The common 0x78 0x9C passes: 0x789C is 30876 = 31 * 996.
  static bool zlib_header(unsigned char cmf, unsigned char flg) {
    return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
  }

  template <class Sink>
  void feed(const unsigned char* data, std::size_t size, Sink&& sink) {
    if (!started) {
      if (gzip) {
        start(false);
      } else {
        // The first two bytes decide the format.
        lead.append(reinterpret_cast<const char*>(data), size);
        if (lead.size() < 2) {
          return;
        }
        start(
            zlib_header(static_cast<unsigned char>(lead[0]), static_cast<unsigned char>(lead[1])));
        // Moved out so lead is empty again; started is now set, so later chunks go straight to
        // run.
        const std::string held = std::move(lead);
        run(reinterpret_cast<const unsigned char*>(held.data()), held.size(), sink);
        return;
      }
    }
    run(data, size, sink);
  }

  template <class Sink>
  void run(const unsigned char* data, std::size_t size, Sink& sink) {
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(size);
    unsigned char out[kPiece];
    for (;;) {
      if (ended) {
        if (stream.avail_in == 0) {
          return;
        }
        if (!gzip) {
          corrupt("data after the end of the stream");
        }
        // A gzip body may hold several members (RFC 1952 section 2.2).
        inflateReset(&stream);
        ended = false;
      }
      stream.next_out = out;
      stream.avail_out = sizeof out;
      const int rc = inflate(&stream, Z_NO_FLUSH);
      const std::size_t produced = sizeof out - stream.avail_out;
      if (produced > 0) {
        sink(reinterpret_cast<const char*>(out), produced);
      }
      // Leftover input then starts the next gzip member or is rejected.
      if (rc == Z_STREAM_END) {
        ended = true;
        continue;
      }
      if (rc == Z_BUF_ERROR) {
        return;  // every input byte is used; more must come
      }
      if (rc != Z_OK) {
        corrupt("invalid data");
      }
      // When all input is used and output room is left, there is nothing more to get now. A full
      // buffer loops again, as more output may be waiting.
      if (stream.avail_in == 0 && stream.avail_out != 0) {
        return;
      }
    }
  }

  template <class Sink>
  void finish(Sink&& sink) {
    // A deflate body of a single byte is taken as raw DEFLATE here. A body that never received a
    // byte starts no stream at all and finishes as empty without error.
    if (!started && !lead.empty()) {
      start(false);
      const std::string held = std::move(lead);
      run(reinterpret_cast<const unsigned char*>(held.data()), held.size(), sink);
    }
    if (started && !ended) {
      corrupt("unexpected end of data");
    }
  }

  bool gzip;
  bool started = false;
  bool ended = false;
  std::string lead;
  z_stream stream{};
};

// An implausible name is never opened, so descriptor stays (iconv_t)-1 and the constructor throws;
// the destructor therefore only ever sees an open descriptor.
struct BodyDecoder::Converter {
  explicit Converter(std::string_view charset) {
    if (plausible_charset(charset)) {
      const std::string from(charset);
      descriptor = iconv_open("UTF-8//IGNORE", from.c_str());
    }
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
      throw std::runtime_error("Invalid encoding: " + std::string(charset));
    }
  }
  ~Converter() { iconv_close(descriptor); }

  template <class Sink>
  void feed(const char* data, std::size_t size, Sink& sink) {
    if (!carry.empty()) {
      carry.append(data, size);
      std::string held = std::move(carry);
      // A moved-from string has no specified content; clearing it makes the carry check start from
      // empty again.
      carry.clear();
      convert(held.data(), held.size(), sink);
      return;
    }
    convert(data, size, sink);
  }

  template <class Sink>
  void convert(const char* data, std::size_t size, Sink& sink) {
    char* in = const_cast<char*>(data);
    std::size_t in_left = size;
    char out[kPiece];
    while (in_left > 0) {
      char* out_at = out;
      std::size_t out_left = sizeof out;
      char* const in_before = in;
      const std::size_t rc = iconv(descriptor, &in, &in_left, &out_at, &out_left);
      const int error = errno;
      if (out_at != out) {
        sink(out, static_cast<std::size_t>(out_at - out));
      }
      if (rc != static_cast<std::size_t>(-1)) {
        continue;
      }
      if (error == E2BIG) {
        continue;
      }
      // Only a short tail counts as an incomplete sequence. For example, one byte of a two-byte
      // UTF-16 unit at the end of a chunk (in_left = 1) is held and joined to the next chunk.
      if (error == EINVAL && in_left < 16) {
        // An incomplete sequence at the end of this piece: it may go on in the next one.
        carry.assign(in, in_left);
        return;
      }
      // An invalid sequence: with //IGNORE iconv has already gone past it unless it made no
      // progress at all, in which case one byte is dropped by hand.
      if (in == in_before && out_at == out && in_left > 0) {
        ++in;
        --in_left;
      }
    }
  }

  template <class Sink>
  void finish(Sink& sink) {
    carry.clear();  // an incomplete sequence at the very end is skipped
    char out[64];
    char* out_at = out;
    std::size_t out_left = sizeof out;
    // Null input asks iconv to write the sequence that returns the conversion to its initial shift
    // state, if the charset has one.
    iconv(descriptor, nullptr, nullptr, &out_at, &out_left);
    if (out_at != out) {
      sink(out, static_cast<std::size_t>(out_at - out));
    }
  }

  iconv_t descriptor = reinterpret_cast<iconv_t>(-1);
  std::string carry;
};

BodyDecoder::BodyDecoder(ContentCoding coding, std::string_view charset, std::size_t limit)
    : limit_(limit) {
  if (coding != ContentCoding::Identity) {
    inflater_ = std::make_unique<Inflater>(coding);
  }
  if (!is_utf8_charset(charset)) {
    converter_ = std::make_unique<Converter>(charset);
  }
}

BodyDecoder::~BodyDecoder() = default;

// Comparing against the room left avoids overflow in body_.size() + size, and cannot underflow
// since body_ never passes limit_. With a limit of 10 and 8 bytes held, 3 more bytes throw because
// 3 > 2.
void BodyDecoder::append(const char* data, std::size_t size) {
  if (size > limit_ - body_.size()) {
    throw BodyTooLarge();
  }
  body_.append(data, size);
}

void BodyDecoder::produce(const char* data, std::size_t size) {
  if (converter_) {
    auto sink = [this](const char* out, std::size_t n) { append(out, n); };
    converter_->feed(data, size, sink);
  } else {
    append(data, size);
  }
}

// An empty chunk is ignored, so it never starts the inflater.
void BodyDecoder::feed(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  if (!inflater_) {
    produce(bytes.data(), bytes.size());
    return;
  }
  // inflated_ bounds the inflater's output on its own, before conversion, which can change the
  // size again before append checks body_.
  auto sink = [this](const char* out, std::size_t n) {
    if (n > limit_ - inflated_) {
      throw BodyTooLarge();
    }
    inflated_ += n;
    produce(out, n);
  };
  inflater_->feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sink);
}

// The inflater goes first because its last output still passes through the converter, which is
// flushed after it.
std::string BodyDecoder::finish() {
  if (inflater_) {
    auto sink = [this](const char* out, std::size_t n) {
      if (n > limit_ - inflated_) {
        throw BodyTooLarge();
      }
      inflated_ += n;
      produce(out, n);
    };
    inflater_->finish(sink);
  }
  if (converter_) {
    auto sink = [this](const char* out, std::size_t n) { append(out, n); };
    converter_->finish(sink);
  }
  return std::move(body_);
}

}  // namespace HTTP::detail
