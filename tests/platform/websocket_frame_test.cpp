/*
 * Tests a WebSocket frame reader and the helpers that build frames, close payloads and accept
 * keys. A local `frame` helper builds client frames byte by byte, and `decode` feeds them to a
 * FrameReader the way a connection would. A table of cases runs at several arrival step sizes and
 * must give the same chunks, error and truncation flag at every step. Separate tests cover the
 * error latch, the length forms of encode_frame, close_payload and accept_key.
 */
#include "platform/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using HTTP::WebSocket::Chunk;
using HTTP::WebSocket::FrameError;
using HTTP::WebSocket::FrameReader;
using HTTP::WebSocket::Opcode;

// Fixed four-byte masking key used for every masked frame that `frame` builds, so masked inputs
// are reproducible.
constexpr std::uint8_t RFC_MASK[4] = {0x37, 0xfa, 0x21, 0x3d};  // RFC 6455 5.7

// Length form to write: Shortest picks the smallest form that fits, while Force16 and Force64
// write small lengths in the extended forms to test that the reader accepts them.
enum class Len { Shortest, Force16, Force64 };

// A client frame as a peer would send it; `mask` absent sends it unmasked.
std::string frame(Opcode opcode, std::string_view payload, bool fin = true, bool masked = true,
                  Len len = Len::Shortest, std::uint8_t rsv = 0) {
  std::string out;
  // FIN is the top bit, `rsv` is shifted into bits 4–6 and the opcode fills the low nibble; for
  // example rsv 0x4 gives 0x40.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | static_cast<int>(opcode)));
  const std::uint64_t n = payload.size();
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Shortest with n below 126 puts the length in the second byte's low seven bits; Shortest with
  // 126..0xFFFF falls through to the 16-bit form.
  if (len == Len::Shortest && n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (len != Len::Force64 && n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    // The eight length bytes are written most significant first.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
  }
  if (masked) {
    out.append(reinterpret_cast<const char*>(RFC_MASK), 4);
  }
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Each payload byte is XORed with mask byte i % 4, so byte 5 uses mask byte 1.
    out.push_back(masked ? static_cast<char>(payload[i] ^ RFC_MASK[i % 4]) : payload[i]);
  }
  return out;
}

// Repeating a..z makes misplaced chunk boundaries show up as wrong letters.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + i % 26);
  }
  return s;
}

// One chunk as the reader reported it, compared whole against the expected table entries.
struct Got {
  Opcode opcode;
  std::string data;
  bool final;
  friend bool operator==(const Got&, const Got&) = default;
  // Printed form for gtest failures; only the first 16 data bytes are shown so big payloads stay
  // readable.
  friend std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << "{op " << static_cast<int>(g.opcode) << ", " << g.data.size() << " bytes '"
              << g.data.substr(0, 16) << "', final " << g.final << "}";
  }
};

// Everything one decode run produced. Parsing stops at the first error.
struct Decoded {
  std::vector<Got> chunks;
  std::optional<FrameError> error;
  bool mid_frame = false;  // input ran out inside a header or a payload
};

// Feeds `input` to a reader `step` bytes at a time (0: all at once), into a `buffer_size`
// buffer, the way the connection does.
Decoded decode(const std::string& input, std::size_t buffer_size, std::size_t step) {
  FrameReader reader;
  Decoded result;
  std::string buffer(buffer_size, '\0');
  std::string pending;
  std::size_t delivered = 0;
  for (;;) {
    // Bytes the reader takes are dropped from `pending`, so the next call starts where this one
    // stopped.
    const auto r = reader.read(pending, buffer);
    pending.erase(0, r.consumed);
    if (r.error) {
      // Errors must belong to the frame category, otherwise the value cast to FrameError would be
      // meaningless.
      EXPECT_EQ(&r.error.category(), &HTTP::WebSocket::frame_category());
      result.error = static_cast<FrameError>(r.error.value());
      return result;
    }
    // After a chunk, the loop reads again without feeding more input, so all chunks already
    // decodable from `pending` are drained first.
    if (r.done) {
      result.chunks.push_back({r.chunk.opcode, buffer.substr(0, r.chunk.size), r.chunk.final});
      continue;
    }
    // Input runs out only when the reader asks for more. Being inside a frame or holding unread
    // bytes then counts as truncation.
    if (delivered == input.size()) {
      result.mid_frame = reader.in_frame() || !pending.empty();
      return result;
    }
    // Step 0 delivers the whole remainder at once. Otherwise at most `step` bytes are delivered,
    // so a step of 3 on 11 bytes gives 3, 3, 3, 2.
    const std::size_t n =
        step == 0 ? input.size() - delivered : std::min(step, input.size() - delivered);
    pending.append(input, delivered, n);
    delivered += n;
  }
}

// One table row: input bytes, reader buffer size, and the chunks, error and truncation flag the
// reader must produce.
struct Case {
  const char* name;
  std::string input;
  std::size_t buffer_size;
  std::vector<Got> expected;
  std::optional<FrameError> error = std::nullopt;
  bool mid_frame = false;
};

// A payload longer than the buffer comes out as buffer-sized chunks with final false on all but
// the last. For example 10000 bytes in 4096 give 4096, 4096 and 1808, and 70000 in 65536 give
// 65536 and 4464. Continuations of an unfinished message are reported with the first frame's
// opcode. A continuation arriving when no message is unfinished keeps the Continuation opcode. A
// ping between fragments does not end the message. Control frames that use an extended length form
// fail with control_too_long even with an empty payload. In both truncated cases the reader hands
// over no chunk at all, whatever the step.
std::vector<Case> cases() {
  const std::string big = pattern(10000);
  const std::string huge = pattern(70000);
  return {
      {"unmasked_text",
       frame(Opcode::Text, "hello", true, false),
       4096,
       {{Opcode::Text, "hello", true}}},
      {"masked_text_rfc_example",
       "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58",
       4096,
       {{Opcode::Text, "Hello", true}}},
      {"length_16_bit",
       frame(Opcode::Binary, pattern(300)),
       4096,
       {{Opcode::Binary, pattern(300), true}}},
      {"length_64_bit",
       frame(Opcode::Binary, huge),
       65536,
       {{Opcode::Binary, huge.substr(0, 65536), false},
        {Opcode::Binary, huge.substr(65536), true}}},
      {"small_payload_in_long_encodings",
       frame(Opcode::Text, "ab", true, true, Len::Force16) +
           frame(Opcode::Text, "cd", true, false, Len::Force64),
       4096,
       {{Opcode::Text, "ab", true}, {Opcode::Text, "cd", true}}},
      {"ten_thousand_in_4096_chunks",
       frame(Opcode::Text, big),
       4096,
       {{Opcode::Text, big.substr(0, 4096), false},
        {Opcode::Text, big.substr(4096, 4096), false},
        {Opcode::Text, big.substr(8192), true}}},
      {"small_buffer",
       frame(Opcode::Text, "hello world"),
       4,
       {{Opcode::Text, "hell", false}, {Opcode::Text, "o wo", false}, {Opcode::Text, "rld", true}}},
      {"fragmented_text_reported_as_text",
       frame(Opcode::Text, "Hel", false) + frame(Opcode::Continuation, "lo", false) +
           frame(Opcode::Continuation, "!", true),
       4096,
       {{Opcode::Text, "Hel", false}, {Opcode::Text, "lo", false}, {Opcode::Text, "!", true}}},
      {"ping_between_fragments",
       frame(Opcode::Binary, "ab", false) + frame(Opcode::Ping, "p") +
           frame(Opcode::Continuation, "cd", true),
       4096,
       {{Opcode::Binary, "ab", false}, {Opcode::Ping, "p", true}, {Opcode::Binary, "cd", true}}},
      {"continuation_before_any_message",
       frame(Opcode::Continuation, "x"),
       4096,
       {{Opcode::Continuation, "x", true}}},
      // A continuation with no unfinished message continues nothing, wherever it comes.
      {"continuation_after_a_text_message",
       frame(Opcode::Text, "a") + frame(Opcode::Continuation, "x"),
       4096,
       {{Opcode::Text, "a", true}, {Opcode::Continuation, "x", true}}},
      {"continuation_after_a_binary_message",
       frame(Opcode::Binary, "a") + frame(Opcode::Continuation, "x", true, false),
       4096,
       {{Opcode::Binary, "a", true}, {Opcode::Continuation, "x", true}}},
      {"continuations_after_a_fragmented_message_then_a_new_one",
       frame(Opcode::Text, "a", false) + frame(Opcode::Continuation, "b") +
           frame(Opcode::Continuation, "x", false) + frame(Opcode::Ping, "p") +
           frame(Opcode::Continuation, "y") + frame(Opcode::Binary, "c", false) +
           frame(Opcode::Continuation, "d"),
       4096,
       {{Opcode::Text, "a", false},
        {Opcode::Text, "b", true},
        {Opcode::Continuation, "x", false},
        {Opcode::Ping, "p", true},
        {Opcode::Continuation, "y", true},
        {Opcode::Binary, "c", false},
        {Opcode::Binary, "d", true}}},
      {"empty_frames",
       frame(Opcode::Text, "") + frame(Opcode::Close, "") + frame(Opcode::Pong, "", true, false),
       4096,
       {{Opcode::Text, "", true}, {Opcode::Close, "", true}, {Opcode::Pong, "", true}}},
      {"control_payload_of_125",
       frame(Opcode::Ping, pattern(125)),
       4096,
       {{Opcode::Ping, pattern(125), true}}},
      {"opcode_3", frame(static_cast<Opcode>(3), "x"), 4096, {}, FrameError::undefined_opcode},
      {"opcode_11_after_a_message",
       frame(Opcode::Text, "ok") + frame(static_cast<Opcode>(11), ""),
       4096,
       {{Opcode::Text, "ok", true}},
       FrameError::undefined_opcode},
      {"control_over_125",
       frame(Opcode::Ping, pattern(126)),
       4096,
       {},
       FrameError::control_too_long},
      {"close_over_125_in_64_bit_form",
       frame(Opcode::Close, "", true, true, Len::Force64),
       4096,
       {},
       FrameError::control_too_long},
      {"fragmented_control",
       frame(Opcode::Pong, "p", false),
       4096,
       {},
       FrameError::control_fragmented},
      {"reserved_bit",
       frame(Opcode::Text, "x", true, true, Len::Shortest, 0x4),
       4096,
       {},
       FrameError::reserved_bits},
      {"length_top_bit",
       std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       4096,
       {},
       FrameError::length_too_large},
      {"message_state_kept_across_chunks",
       frame(Opcode::Text, "abc", false) + frame(Opcode::Continuation, "de") +
           frame(Opcode::Continuation, "xyz"),
       2,
       {{Opcode::Text, "ab", false},
        {Opcode::Text, "c", false},
        {Opcode::Text, "de", true},
        {Opcode::Continuation, "xy", false},
        {Opcode::Continuation, "z", true}}},
      // A new data frame before the unfinished message's final frame (5.4).
      {"text_inside_a_fragmented_text",
       frame(Opcode::Text, "a", false) + frame(Opcode::Text, "b"),
       4096,
       {{Opcode::Text, "a", false}},
       FrameError::message_unfinished},
      {"unmasked_binary_inside_a_fragmented_text",
       frame(Opcode::Text, "a", false) + frame(Opcode::Binary, "b", true, false),
       4096,
       {{Opcode::Text, "a", false}},
       FrameError::message_unfinished},
      {"text_inside_a_binary_after_a_continuation_and_a_ping",
       frame(Opcode::Binary, "a", false) + frame(Opcode::Continuation, "b", false) +
           frame(Opcode::Ping, "p") + frame(Opcode::Text, "c", false),
       4096,
       {{Opcode::Binary, "a", false}, {Opcode::Binary, "b", false}, {Opcode::Ping, "p", true}},
       FrameError::message_unfinished},
      {"truncated_payload",
       frame(Opcode::Text, "hello").substr(0, 9),
       4096,
       {},
       std::nullopt,
       true},
      {"truncated_header",
       frame(Opcode::Text, pattern(300)).substr(0, 3),
       4096,
       {},
       std::nullopt,
       true},
  };
}

// Each parameter pairs a table case with the number of bytes delivered per feed.
class FrameReading : public ::testing::TestWithParam<std::tuple<Case, std::size_t>> {};

// The chunks, error and truncation must not depend on how the input was split on arrival.
TEST_P(FrameReading, SameChunksWhateverTheArrival) {
  const auto& [c, step] = GetParam();
  const Decoded got = decode(c.input, c.buffer_size, step);
  EXPECT_EQ(got.chunks, c.expected);
  EXPECT_EQ(got.error, c.error);
  EXPECT_EQ(got.mid_frame, c.mid_frame);
}

// Steps 0, 1, 3 and 4097 mean all at once, byte by byte, uneven splits and feeds larger than the
// 4096 buffer.
INSTANTIATE_TEST_SUITE_P(Table, FrameReading,
                         ::testing::Combine(::testing::ValuesIn(cases()),
                                            ::testing::Values(0, 1, 3, 4097)),
                         [](const auto& test) {
                           // Names each run after the case and the step, for example
                           // small_buffer_by_3.
                           return std::string(std::get<0>(test.param).name) + "_by_" +
                                  std::to_string(std::get<1>(test.param));
                         });

// After a failure the reader keeps returning the same error code, even for a well-formed frame,
// and reports no chunk.
TEST(FrameReader, StaysFailedAfterAnError) {
  FrameReader reader;
  std::string buffer(16, '\0');
  const std::string bad = frame(static_cast<Opcode>(7), "");
  EXPECT_TRUE(reader.read(bad, buffer).error);
  const auto again = reader.read(frame(Opcode::Text, "fine"), buffer);
  EXPECT_EQ(again.error, HTTP::WebSocket::make_error_code(FrameError::undefined_opcode));
  EXPECT_FALSE(again.done);
}

// A payload size and the exact header bytes encode_frame must write for it.
struct LengthCase {
  std::size_t size;
  std::string header;
};

class FrameEncoding : public ::testing::TestWithParam<LengthCase> {};

// encode_frame must write FIN with the given opcode, no mask and the shortest length form,
// followed by the payload unchanged. A buffer of size + 1 is never smaller than the payload, even
// when size is 0, so reading it back yields one final chunk.
TEST_P(FrameEncoding, ShortestLengthUnmaskedFinal) {
  const auto& [size, header] = GetParam();
  const std::string payload = pattern(size);
  const std::string out = HTTP::WebSocket::encode_frame(Opcode::Binary, payload);
  ASSERT_EQ(out.size(), header.size() + size);
  EXPECT_EQ(out.substr(0, header.size()), header);
  EXPECT_EQ(out.substr(header.size()), payload);
  // And the reader reads back the same payload in one chunk.
  const Decoded back = decode(out, size + 1, 0);
  EXPECT_EQ(back.chunks, (std::vector<Got>{{Opcode::Binary, payload, true}}));
}

// Sizes sit on both sides of each length-form boundary: 0 and 125 in the short form, 126 and 65535
// in the 16-bit form, and 65536 in the 64-bit form.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameEncoding,
    ::testing::Values(LengthCase{0, std::string("\x82\x00", 2)}, LengthCase{125, "\x82\x7d"},
                      LengthCase{126, std::string("\x82\x7e\x00\x7e", 4)},
                      LengthCase{65535, "\x82\x7e\xff\xff"},
                      LengthCase{65536,
                                 std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)}));

// The opcode value ends up in the low nibble of the first byte, with the FIN bit set.
TEST(FrameEncoding, OpcodeInFirstByte) {
  EXPECT_EQ(HTTP::WebSocket::encode_frame(Opcode::Text, "hi"), "\x81\x02hi");
  EXPECT_EQ(HTTP::WebSocket::encode_frame(Opcode::Pong, ""), std::string("\x8a\x00", 2));
}

// With no code the payload is empty and the text is dropped. Otherwise the two-byte code comes
// first, most significant byte first (1000 gives 0x03 0xE8), and the text follows.
TEST(ClosePayload, CodeBigEndianThenText) {
  using HTTP::WebSocket::close_payload;
  EXPECT_EQ(close_payload(std::nullopt, "ignored"), "");
  EXPECT_EQ(close_payload(1000, "bye"),
            "\x03\xe8"
            "bye");
  EXPECT_EQ(close_payload(4999, ""), "\x13\x87");
}

// 70 repetitions make 140 bytes of text. Plain ASCII text is cut at exactly 123 bytes, so with the
// code it totals 125, the control-frame limit.
TEST(ClosePayload, LongTextCutAtACharacterBoundary) {
  // 61 two-byte characters make 122 bytes; one more would cross the 123 bytes of room.
  std::string text;
  for (int i = 0; i < 70; ++i) {
    text += "\xc3\xa9";
  }
  const std::string payload = HTTP::WebSocket::close_payload(1001, text);
  EXPECT_EQ(payload.size(), 2u + 122u);
  EXPECT_EQ(payload.substr(2), text.substr(0, 122));
  EXPECT_EQ(HTTP::WebSocket::close_payload(1001, std::string(200, 'x')).size(), 125u);
}

// accept_key is checked against a fixed key and its known result, and it does not reject an empty
// key.
TEST(AcceptKey, RfcExample) {
  EXPECT_EQ(HTTP::WebSocket::accept_key("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The empty key is hashed as it is.
  EXPECT_EQ(HTTP::WebSocket::accept_key(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

}  // namespace
