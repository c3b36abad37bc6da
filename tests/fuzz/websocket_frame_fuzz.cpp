// Feeds arbitrary bytes to the WebSocket frame reader the way a connection does: in pieces of
// varying size, into a caller's buffer of varying size, borrowed or appending to a string. The
// first two bytes choose those. Checks what the reader promises whatever the input, the
// message rules included: each frame's first byte is read off the input as the frame starts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/websocket_frame.hpp"

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t buffer_size = 1 + data[0] % 200;
  const std::size_t piece = 1 + data[1] % 64;
  const char* input = reinterpret_cast<const char*>(data + 2);
  const std::size_t length = size - 2;

  const bool appending = (data[1] & 0x80) != 0;

  HTTP::WebSocket::FrameReader reader;
  std::vector<char> buffer(buffer_size);
  std::string target;  // what an appending buffer has kept, then the chunk it holds
  HTTP::WebSocket::ReceiveBuffer room(target, buffer_size);
  std::size_t kept = 0;
  std::size_t chunks = 0;
  std::string pending;
  std::size_t delivered = 0;
  const auto read = [&] {
    return appending ? reader.read(pending, room) : reader.read(pending, buffer);
  };
  using HTTP::WebSocket::Opcode;
  // The fragmented message still waiting for its final frame, and the opcode the chunks of the
  // frame being read must carry.
  std::optional<Opcode> unfinished;
  Opcode reported = Opcode::Continuation;
  for (;;) {
    // Between frames the input starts with the next frame's first byte.
    const bool starts = !reader.in_frame() && !pending.empty();
    const auto first = starts ? static_cast<std::uint8_t>(pending[0]) : std::uint8_t{0};
    const auto opcode = static_cast<Opcode>(first & 0x0F);
    const bool carries_data = opcode == Opcode::Text || opcode == Opcode::Binary;
    const auto step = read();
    if (step.error == HTTP::WebSocket::FrameError::message_unfinished) {
      check(starts && carries_data && unfinished);
    }
    if (starts && !step.error && (step.done || reader.in_frame())) {
      // The reader took this frame's header: a data frame only when no message is unfinished,
      // a continuation under that message's opcode or, with none, as one.
      const bool fin = (first & 0x80) != 0;
      if (carries_data) {
        check(!unfinished);
        reported = opcode;
        if (!fin) {
          unfinished = opcode;
        }
      } else if (opcode == Opcode::Continuation) {
        reported = unfinished.value_or(Opcode::Continuation);
        if (fin) {
          unfinished.reset();
        }
      } else {
        reported = opcode;
      }
    }
    check(step.consumed <= pending.size());
    pending.erase(0, step.consumed);
    // Never more room than one chunk's, beyond what was kept.
    check(target.size() <= kept + buffer_size);
    if (step.error) {
      // A broken stream stays broken.
      check(read().error == step.error);
      return 0;
    }
    if (step.done) {
      check(step.chunk.opcode == reported);
      check(step.chunk.size <= buffer.size());
      if (HTTP::WebSocket::is_control(step.chunk.opcode)) {
        check(step.chunk.size <= HTTP::WebSocket::MAX_CONTROL_PAYLOAD);
      }
      if (appending) {
        // In place at the string's end, with exactly the chunk's room.
        check(target.size() == kept + step.chunk.size);
        check(room.data() == target.data() + kept);
        if (++chunks % 2 == 0) {
          room.keep();
          kept += step.chunk.size;
        } else {
          room.release();
        }
        check(target.size() == kept);
      }
      continue;
    }
    if (appending && !reader.placing()) {
      // As a connection does before it waits for more bytes.
      room.release();
      check(target.size() == kept);
    }
    if (delivered == length) {
      return 0;
    }
    const std::size_t n = std::min(piece, length - delivered);
    pending.append(input + delivered, n);
    delivered += n;
  }
}
