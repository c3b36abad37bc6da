// Feeds arbitrary bytes to the WebSocket frame reader the way a connection does: in pieces of
// varying size, into a caller's buffer of varying size, borrowed or appending to a string. The
// first two bytes choose those. Checks what the reader promises whatever the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  for (;;) {
    const auto step = read();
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
