// Feeds arbitrary bytes to the WebSocket frame reader the way a connection does: in pieces of
// varying size, into a caller's buffer of varying size. The first two bytes choose those
// sizes. Checks what the reader promises whatever the input.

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

  HTTP::WebSocket::FrameReader reader;
  std::vector<char> buffer(buffer_size);
  std::string pending;
  std::size_t delivered = 0;
  for (;;) {
    const auto step = reader.read(pending, buffer);
    check(step.consumed <= pending.size());
    pending.erase(0, step.consumed);
    if (step.error) {
      // A broken stream stays broken.
      check(reader.read(pending, buffer).error == step.error);
      return 0;
    }
    if (step.done) {
      check(step.chunk.size <= buffer.size());
      if (HTTP::WebSocket::is_control(step.chunk.opcode)) {
        check(step.chunk.size <= HTTP::WebSocket::MAX_CONTROL_PAYLOAD);
      }
      continue;
    }
    if (delivered == length) {
      return 0;
    }
    const std::size_t n = std::min(piece, length - delivered);
    pending.append(input + delivered, n);
    delivered += n;
  }
}
