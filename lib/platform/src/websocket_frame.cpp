#include "platform/websocket_frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "utf8/decode.hpp"

namespace HTTP::WebSocket {

namespace {

// Boost's category keeps its destructor protected and non-virtual, as categories are static
// objects nobody deletes; g++ still calls it accessible, since the class has friends.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FrameCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket.frame"; }
  std::string message(int value) const override {
    switch (static_cast<FrameError>(value)) {
      case FrameError::reserved_bits:
        return "WebSocket frame has reserved bits set";
      case FrameError::undefined_opcode:
        return "WebSocket frame has an undefined opcode";
      case FrameError::control_too_long:
        return "WebSocket control frame payload is longer than 125 bytes";
      case FrameError::control_fragmented:
        return "WebSocket control frame is fragmented";
      case FrameError::length_too_large:
        return "WebSocket frame length is out of range";
      case FrameError::message_unfinished:
        return "WebSocket data frame inside a fragmented message";
    }
    return "WebSocket frame error";
  }
};
#pragma GCC diagnostic pop

bool defined(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

std::uint8_t byte_at(std::span<const char> input, std::size_t i) {
  return static_cast<std::uint8_t>(input[i]);
}

}  // namespace

const boost::system::error_category& frame_category() noexcept {
  static const FrameCategory category;
  return category;
}

boost::system::error_code make_error_code(FrameError error) noexcept {
  return {static_cast<int>(error), frame_category()};
}

namespace {

// dest[i] = src[i] ^ mask[(offset + i) % 4], eight bytes at a time: a large masked frame is
// otherwise unmasked one byte per step.
void unmask(const char* src, char* dest, std::size_t n, const std::uint8_t (&mask)[4],
            std::uint64_t offset) {
  std::uint8_t turned[8];
  for (std::size_t i = 0; i < 8; ++i) {
    turned[i] = mask[(offset + i) & 3];
  }
  std::uint64_t wide;
  std::memcpy(&wide, turned, sizeof wide);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, sizeof word);
    word ^= wide;
    std::memcpy(dest + i, &word, sizeof word);
  }
  for (; i < n; ++i) {
    dest[i] = static_cast<char>(static_cast<std::uint8_t>(src[i]) ^ turned[i & 7]);
  }
}

}  // namespace

bool is_control(Opcode opcode) noexcept { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

FrameReader::Step FrameReader::fail(boost::system::error_code error, std::size_t consumed) {
  failed_ = error;
  Step step;
  step.consumed = consumed;
  step.error = error;
  return step;
}

FrameReader::Step FrameReader::read(std::span<const char> input, std::span<char> out) {
  ReceiveBuffer borrowed(out);
  return read(input, borrowed);
}

FrameReader::Step FrameReader::read(std::span<const char> input, ReceiveBuffer& buffer) {
  if (failed_) {
    return fail(failed_, 0);
  }
  std::size_t used = 0;
  if (!in_frame_) {
    const Header header = read_header(input);
    if (header.broken) {
      return fail(*header.broken, 0);
    }
    if (header.size == 0) {
      return Step{};
    }
    used = header.size;
  }
  return place_payload(input, used, buffer);
}

// The first two bytes settle everything but the length, so a bad frame fails at once rather
// than after waiting for bytes a faulty peer may never send.
FrameReader::Header FrameReader::read_header(std::span<const char> input) {
  if (input.size() < 2) {
    return {};
  }
  const std::uint8_t b0 = byte_at(input, 0);
  const std::uint8_t b1 = byte_at(input, 1);
  if (const auto broken = broken_rule(b0, b1, input)) {
    return Header{0, broken};
  }
  const bool masked = (b1 & 0x80) != 0;
  const std::uint8_t len7 = b1 & 0x7F;
  const std::size_t length_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t header_size = 2 + length_bytes + (masked ? 4 : 0);
  if (input.size() < header_size) {
    return {};
  }
  std::uint64_t length = len7;
  if (length_bytes > 0) {
    length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) {
      length = (length << 8) | byte_at(input, 2 + i);
    }
  }
  if (masked) {
    for (std::size_t i = 0; i < 4; ++i) {
      mask_[i] = byte_at(input, 2 + length_bytes + i);
    }
  }
  begin_frame((b0 & 0x80) != 0, static_cast<Opcode>(b0 & 0x0F), masked, length);
  return Header{header_size, std::nullopt};
}

// RFC 6455 section 5: no extension is ever agreed, control frames are final and short, a data
// frame cannot start inside a fragmented message, and a 64-bit length has its top bit clear.
std::optional<FrameError> FrameReader::broken_rule(std::uint8_t b0, std::uint8_t b1,
                                                   std::span<const char> input) const {
  const std::uint8_t code = b0 & 0x0F;
  if ((b0 & 0x70) != 0) {
    return FrameError::reserved_bits;
  }
  if (!defined(code)) {
    return FrameError::undefined_opcode;
  }
  const auto opcode = static_cast<Opcode>(code);
  if ((opcode == Opcode::Text || opcode == Opcode::Binary) && message_opcode_) {
    return FrameError::message_unfinished;
  }
  const std::uint8_t len7 = b1 & 0x7F;
  if (is_control(opcode)) {
    if ((b0 & 0x80) == 0) {
      return FrameError::control_fragmented;
    }
    if (len7 > MAX_CONTROL_PAYLOAD) {
      return FrameError::control_too_long;
    }
  }
  if (len7 == 127 && input.size() >= 3 && (byte_at(input, 2) & 0x80) != 0) {
    return FrameError::length_too_large;
  }
  return std::nullopt;
}

// A continuation is reported under the opcode of the message it continues, which a final one
// ends.
void FrameReader::begin_frame(bool fin, Opcode opcode, bool masked, std::uint64_t length) {
  in_frame_ = true;
  fin_ = fin;
  masked_ = masked;
  mask_offset_ = 0;
  remaining_ = length;
  filled_ = 0;
  if (opcode == Opcode::Text || opcode == Opcode::Binary) {
    opcode_ = opcode;
    if (!fin) {
      message_opcode_ = opcode;
    }
  } else if (opcode == Opcode::Continuation) {
    opcode_ = message_opcode_.value_or(Opcode::Continuation);
    if (fin) {
      message_opcode_.reset();
    }
  } else {
    opcode_ = opcode;
  }
}

// Unmasks what `input` holds of the frame's payload, from `used` on, into the buffer's room.
FrameReader::Step FrameReader::place_payload(std::span<const char> input, std::size_t used,
                                             ReceiveBuffer& buffer) {
  // A chunk under way keeps the room it took; a new one asks for what the frame still needs.
  const std::span<char> out = buffer.acquire(static_cast<std::size_t>(
      std::min<std::uint64_t>(remaining_, std::numeric_limits<std::size_t>::max())));
  const std::size_t room = out.size() - std::min(filled_, out.size());
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(remaining_, std::min(room, input.size() - used)));
  char* dest = out.data() + filled_;
  const char* src = input.data() + used;
  if (masked_) {
    unmask(src, dest, n, mask_, mask_offset_);
    mask_offset_ += n;
  } else {
    std::copy_n(src, n, dest);
  }
  used += n;
  filled_ += n;
  remaining_ -= n;

  Step step;
  step.consumed = used;
  if (remaining_ == 0 || filled_ == out.size()) {
    step.done = true;
    step.chunk = Chunk{opcode_, filled_, remaining_ == 0 && fin_};
    filled_ = 0;
    if (remaining_ == 0) {
      in_frame_ = false;
    }
  }
  return step;
}

void append_frame_header(std::string& out, Opcode opcode, std::uint64_t size) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((size >> 8) & 0xFF));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
  }
}

std::string encode_frame(Opcode opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(MAX_FRAME_HEADER + payload.size());
  append_frame_header(frame, opcode, payload.size());
  frame.append(payload);
  return frame;
}

std::string close_payload(std::optional<std::uint16_t> code, std::string_view text) {
  if (!code) {
    return {};
  }
  std::string payload;
  payload.push_back(static_cast<char>((*code >> 8) & 0xFF));
  payload.push_back(static_cast<char>(*code & 0xFF));
  const std::size_t room = MAX_CONTROL_PAYLOAD - 2;
  if (text.size() > room) {
    std::size_t cut = room;
    // Step back over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && UTF8::is_continuation(static_cast<unsigned char>(text[cut]))) {
      --cut;
    }
    text = text.substr(0, cut);
  }
  payload.append(text);
  return payload;
}

}  // namespace HTTP::WebSocket
