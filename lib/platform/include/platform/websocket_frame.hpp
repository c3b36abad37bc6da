#pragma once
// WebSocket frame coding (RFC 6455 section 5) without any socket: the reader turns received
// bytes into payload chunks, the writers build the frames this side sends. The connection in
// websocket.hpp drives these over its raw connection; the fuzz target drives the reader alone.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/websocket.hpp"

namespace HTTP::WebSocket {

// Why received bytes are no valid frame. Once one is reported the stream cannot be resynced,
// so the reader keeps failing with it.
enum class FrameError {
  reserved_bits = 1,   // RSV1-3 set while no extension was negotiated (5.2)
  undefined_opcode,    // 3-7 or 11-15 (5.2)
  control_too_long,    // a close, ping or pong payload over 125 bytes (5.5)
  control_fragmented,  // a close, ping or pong frame without FIN (5.5)
  length_too_large,    // a 64-bit length with its most significant bit set (5.2)
  message_unfinished,  // a text or binary frame inside a fragmented message (5.4)
};

const boost::system::error_category& frame_category() noexcept;
boost::system::error_code make_error_code(FrameError error) noexcept;

inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

bool is_control(Opcode opcode) noexcept;

// Incremental reader of client frames, masked or not. Each call consumes what it can of
// `input` and fills `out` with payload of the current frame, unmasking as it copies; a chunk
// is done when `out` is full or the frame's payload has ended, so a chunk never spans two
// frames. Until a step is done the caller passes the same `out` again with more input.
// A continuation frame is reported under the opcode of the fragmented message it continues,
// and as a continuation when no such message is unfinished: it continues nothing.
class FrameReader {
 public:
  struct Step {
    std::size_t consumed = 0;  // bytes of `input` used; the caller drops them
    bool done = false;         // `chunk` is complete
    Chunk chunk{Opcode::Continuation, 0, false};
    boost::system::error_code error;  // the input is no valid frame
  };

  Step read(std::span<const char> input, std::span<char> out);
  // The same, taking the room for payload from `buffer` only once a frame's header has been
  // read, and asking for no more than the frame's payload still needs.
  Step read(std::span<const char> input, ReceiveBuffer& buffer);

  // Inside a frame's payload (its header has been read, bytes of it are still to come).
  bool in_frame() const noexcept { return in_frame_; }
  // Bytes of a chunk not yet done are in `out`: the caller must pass the same `out` again.
  bool placing() const noexcept { return filled_ != 0; }

 private:
  // What reading a frame's header gave: its size once whole (0 while more bytes are needed),
  // or the rule it breaks.
  struct Header {
    std::size_t size = 0;
    std::optional<FrameError> broken;
  };

  Step fail(boost::system::error_code error, std::size_t consumed);
  Header read_header(std::span<const char> input);
  std::optional<FrameError> broken_rule(std::uint8_t b0, std::uint8_t b1,
                                        std::span<const char> input) const;
  void begin_frame(bool fin, Opcode opcode, bool masked, std::uint64_t length);
  Step place_payload(std::span<const char> input, std::size_t used, ReceiveBuffer& buffer);

  bool in_frame_ = false;
  bool fin_ = false;
  Opcode opcode_ = Opcode::Continuation;  // as reported: a continuation under its message's
  bool masked_ = false;
  std::uint8_t mask_[4] = {0, 0, 0, 0};
  std::uint64_t mask_offset_ = 0;
  std::uint64_t remaining_ = 0;
  std::size_t filled_ = 0;  // bytes of the current chunk already in `out`
  // The opcode of the fragmented message still waiting for its final frame, if any: what a
  // continuation frame is reported under.
  std::optional<Opcode> message_opcode_;
  boost::system::error_code failed_;
};

// The longest header of an unmasked frame: two bytes and a 64-bit length.
inline constexpr std::size_t MAX_FRAME_HEADER = 10;

// The header of one final, unmasked frame of `size` payload bytes, appended to `out`.
void append_frame_header(std::string& out, Opcode opcode, std::uint64_t size);

// One final, unmasked frame.
std::string encode_frame(Opcode opcode, std::string_view payload);

// A close frame's payload: empty without a code, else the code big-endian and the text, cut
// (at a UTF-8 boundary) so the payload stays within a control frame's 125 bytes.
std::string close_payload(std::optional<std::uint16_t> code, std::string_view text);

}  // namespace HTTP::WebSocket

template <>
struct boost::system::is_error_code_enum<HTTP::WebSocket::FrameError> : std::true_type {};
