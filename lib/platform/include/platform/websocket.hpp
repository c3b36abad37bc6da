#pragma once
// WebSocket framing (RFC 6455), server side, over an upgraded connection. Frames this side
// sends are final and unmasked; client frames are accepted masked or not. Writes of whole
// frames are serialised per connection, so two tasks never interleave frames. A peer that
// stops taking what is sent, or vanishes, cannot hold a connection for longer than its Limits.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/http/response.hpp"

namespace HTTP::WebSocket {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// One received piece of a frame's payload.
struct Chunk {
  Opcode opcode;     // a continuation reported under the opcode of the message it continues
  std::size_t size;  // bytes placed in the caller's buffer
  bool final;        // these bytes end a frame marked final
};

// Where receive places payload.
// - A borrowed buffer is the caller's memory, always there.
// - An appending buffer places each chunk at the end of a string of the caller's, which it
//   grows by the room that chunk needs (at most `size` bytes), and only once receive has payload
//   to place: payload lands where it is to stay, without a copy of its own, and a connection
//   idle between frames takes no room. The caller keeps a chunk (it stays in the string) or
//   releases it (the string is cut back to what it was); a chunk neither kept nor released is
//   released when receive is next called, unless it is placed only in part. The string must not
//   change while a chunk is held.
// The bytes of a chunk stay until receive is called again.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(std::span<char> borrowed) noexcept;
  ReceiveBuffer(std::string& target, std::size_t size) noexcept;
  ~ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  // The room for the chunk being placed, taken first when none is held; `wanted` is what the
  // chunk still needs (an appending buffer takes no more).
  std::span<char> acquire(std::size_t wanted = std::numeric_limits<std::size_t>::max());
  // Cuts an appending buffer's string back to what it was before the chunk held; a borrowed
  // buffer stays.
  void release() noexcept;
  // The chunk held stays part of an appending buffer's string; nothing for a borrowed one.
  void keep() noexcept;
  const char* data() const noexcept;
  bool held() const noexcept;

 private:
  char* borrowed_ = nullptr;
  std::size_t size_;
  std::string* target_ = nullptr;  // an appending buffer's string
  std::size_t window_ = 0;         // its chunk's room, at the string's end
  bool held_ = false;              // an appending buffer holds a chunk's room
};

// Base64 of SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").
std::string accept_key(std::string_view key);

// How long a connection waits on a peer that takes nothing. Tests shorten them.
struct Limits {
  // A write during which the peer takes no byte for this long drops the connection. Progress is
  // read off the kernel's send queue, so a slow reader behind a large send buffer is not cut.
  std::chrono::milliseconds write_stall{std::chrono::seconds(30)};
  // A close frame waits at most this long for the write turn and for its write; then the
  // connection is dropped without it.
  std::chrono::milliseconds close_wait{std::chrono::seconds(5)};
  // TCP keepalive (seconds of silence before the first probe, between probes, probes) and the
  // kernel's bound on data left unacknowledged (TCP_USER_TIMEOUT, which also ends a connection
  // whose keepalive probes go unanswered): a peer that vanished without a FIN or RST is noticed.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_probes = 3;
  std::chrono::milliseconds user_timeout{std::chrono::seconds(40)};
};

class Connection {
 public:
  explicit Connection(RawConnection raw, const Limits& limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads at most buffer.size() bytes of the current frame's payload. Fails (an error code)
  // at end of input, on a read error, or on an opcode RFC 6455 does not define.
  boost::asio::awaitable<std::tuple<boost::system::error_code, Chunk>> receive(
      ReceiveBuffer& buffer);
  boost::asio::awaitable<std::tuple<boost::system::error_code, Chunk>> receive(
      std::span<char> buffer);

  // One final, unmasked frame. Fails with boost::system::system_error when the connection
  // is closed or the write fails.
  boost::asio::awaitable<void> send(Opcode opcode, std::string_view payload);
  // Final, unmasked frames of one opcode, one per payload, in order and in one write: a task
  // with many messages ready pays one system call for them. The payloads must stay untouched
  // until the send returns.
  boost::asio::awaitable<void> send_all(Opcode opcode, std::span<const std::string_view> payloads);

  // A pong for `payload`, sent without waiting: when another frame is being written it goes
  // once the turn frees, and a newer ping's payload replaces one not yet sent (RFC 6455 section
  // 5.5.3 lets only the most recent ping be answered). A receive loop never waits behind a
  // write this way. A pong still to go holds the connection until it is out.
  static void pong(const std::shared_ptr<Connection>& connection, std::string payload);

  // Unless closed already: one close frame (empty without a code, else the code big-endian
  // and the text), then the raw connection is closed. When the frame cannot be written within
  // Limits::close_wait (another write holds the turn, the peer takes nothing) the connection
  // is dropped without it, and the close fails.
  boost::asio::awaitable<void> close(std::optional<std::uint16_t> code = std::nullopt,
                                     std::string_view text = {});
  // Closes the raw connection at once, without a close frame (a connection whose receive
  // loop has ended another way); later sends fail. A write still under way means the peer is
  // not taking what was sent: the connection is then reset, so the kernel does not go on
  // holding the unsent bytes.
  void abort();
  bool closed() const;
  // Why receive failed, once it has: end of input, a read error, a broken frame, or
  // `timed_out` for a peer that took nothing within Limits::write_stall or that the kernel
  // gave up on (keepalive, TCP_USER_TIMEOUT).
  boost::system::error_code failure() const;

 private:
  struct Impl;
  class Turn;
  // Shared with a pong's writer, which may still wait for the turn when the connection goes.
  std::unique_ptr<Impl> impl_;
};

}  // namespace HTTP::WebSocket
