// Request framing on arbitrary bytes: heads, limits, chunked and compressed bodies, and
// pipelined requests, fed in pieces of varying size as a socket would deliver them. While the
// reader needs more, the bytes it leaves unconsumed stay within the limits plus their line
// ends, so a connection holds at most that and one read, whatever a client sends.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "http_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  // The first byte sets the piece size; the second small limits, so the boundaries are hit.
  const std::size_t piece = 1 + data[0] % 97;
  HTTP::Limits limits;
  if (data[1] & 1) {
    limits.request_line = 64;
    limits.header_block = 128;
    limits.chunk_line = 24;
    limits.trailers = 64;
    limits.body = 4096;
  } else {
    limits.body = 1 << 20;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  // The request line and the header block with their CRLFs; a CRLF ending the previous chunk,
  // a size line and a trailer section with theirs.
  const std::size_t head_held = limits.request_line + limits.header_block + 4;
  const std::size_t body_held = limits.chunk_line + limits.trailers + 8;
  std::size_t at = 0;
  std::string buffer;
  auto more = [&] {
    if (at >= input.size()) {
      return false;
    }
    const auto take = std::min(piece, input.size() - at);
    buffer.append(input.substr(at, take));
    at += take;
    return true;
  };

  for (int request_index = 0; request_index < 16; ++request_index) {
    HTTP::detail::RequestReader reader(limits);
    HTTP::Request request;
    HTTP::detail::HeadResult head;
    for (;;) {
      head = reader.read_head(buffer, request);
      buffer.erase(0, head.consumed);
      if (head.kind != HTTP::detail::HeadResult::Kind::NeedMore) {
        break;
      }
      if (buffer.size() > head_held) {
        __builtin_trap();
      }
      if (!more()) {
        return 0;
      }
    }
    if (head.kind == HTTP::detail::HeadResult::Kind::Refused) {
      return 0;
    }
    // Headers handlers rely on: every name a token, every value free of line breaks.
    for (const auto& entry : request.headers) {
      HTTP::Headers::validate_name(entry.name);
      for (const auto& value : entry.values) {
        if (value.find_first_of("\r\n") != std::string::npos) {
          __builtin_trap();
        }
      }
    }
    try {
      while (!reader.body_done()) {
        const bool keep = (request_index % 2) == 0;
        buffer.erase(0, keep ? reader.read_body(buffer) : reader.skip_body(buffer));
        if (reader.body_done()) {
          break;
        }
        if (buffer.size() > body_held) {
          __builtin_trap();
        }
        if (!more()) {
          return 0;
        }
      }
      const auto body = reader.take_body();
      if (body.size() > limits.body) {
        __builtin_trap();
      }
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}
