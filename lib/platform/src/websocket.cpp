#include "platform/websocket.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "drained_read.hpp"
#include "platform/runtime.hpp"
#include "platform/websocket_frame.hpp"
#include "socket_write.hpp"

namespace HTTP::WebSocket {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string accept_key(std::string_view key) {
  static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(key.size() + GUID.size());
  input.append(key);
  input.append(GUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  // Base64 of n bytes takes 4 * ceil(n / 3) characters, plus the terminating NUL written here.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

namespace {

constexpr std::size_t INPUT_BUFFER_SIZE = 16 * 1024;
// Room for a typical small message whole, frame header included.
constexpr std::size_t WAIT_BLOCK_SIZE = 512;

// Every connection on this thread reads into this when it has no bytes kept; what a read
// leaves over is copied out before the next wait, so no two connections ever share its bytes.
std::span<char> scratch() {
  static thread_local std::vector<char> buffer(INPUT_BUFFER_SIZE);
  return buffer;
}

// Blocks that keep bytes a read left over, kept per thread for reuse: a connection takes one
// when a read ends inside a frame and gives it back once those bytes are used, so busy tunnels
// do not allocate per read and idle ones hold none. A few spare blocks are kept; the rest, and
// larger blocks, are freed.
constexpr std::size_t SPARE_BLOCKS = 64;

// Set once the thread's spare lists are gone: a connection destroyed later on the same thread
// frees its blocks directly.
thread_local bool spares_gone = false;

struct Spare {
  Spare() { blocks.reserve(SPARE_BLOCKS); }
  ~Spare() { spares_gone = true; }
  std::vector<std::unique_ptr<char[]>> blocks;
};

// The spare blocks of `size`, or nullptr for a size that is not pooled.
std::vector<std::unique_ptr<char[]>>* spare_blocks(std::size_t size) {
  if (spares_gone || size != INPUT_BUFFER_SIZE) {
    return nullptr;
  }
  static thread_local Spare input;
  return &input.blocks;
}

// A block of bytes a read left over, from the thread's spares or new, and back to them when it
// goes.
class InputBlock {
 public:
  InputBlock() = default;
  explicit InputBlock(std::size_t size) : size_(size) {
    auto* spare = spare_blocks(size);
    if (spare && !spare->empty()) {
      bytes_ = std::move(spare->back());
      spare->pop_back();
    } else {
      bytes_ = std::make_unique_for_overwrite<char[]>(size);
    }
  }
  ~InputBlock() { reset(); }
  InputBlock(InputBlock&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  InputBlock& operator=(InputBlock&& other) noexcept {
    if (this != &other) {
      reset();
      bytes_ = std::move(other.bytes_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  char* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return bytes_ != nullptr; }

  void reset() noexcept {
    if (!bytes_) {
      return;
    }
    auto* spare = spare_blocks(size_);
    if (spare && spare->size() < SPARE_BLOCKS) {
      // The room was reserved up front, so this never allocates.
      spare->push_back(std::move(bytes_));
    }
    bytes_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

[[noreturn]] void throw_closed() {
  throw boost::system::system_error(asio::error::not_connected, "WebSocket connection closed");
}

template <class Option>
void set_socket_option(int fd, int level, int name, Option value) {
  // A socket that refuses an option (not TCP, say) keeps its defaults.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Keepalive probes find a peer that vanished without a FIN or RST, and TCP_USER_TIMEOUT ends a
// connection whose sent data (or probes) go unacknowledged; either fails the pending read
// with ETIMEDOUT.
void watch_peer(asio::ip::tcp::socket& socket, const Limits& limits) {
  const int fd = socket.native_handle();
  set_socket_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(limits.keepalive_idle.count()));
  set_socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL,
                    static_cast<int>(limits.keepalive_interval.count()));
  set_socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT, limits.keepalive_probes);
  set_socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                    static_cast<unsigned int>(limits.user_timeout.count()));
}

}  // namespace

ReceiveBuffer::ReceiveBuffer(std::span<char> borrowed) noexcept
    : borrowed_(borrowed.data()), size_(borrowed.size()) {}

ReceiveBuffer::ReceiveBuffer(std::string& target, std::size_t size) noexcept
    : size_(size), target_(&target) {}

ReceiveBuffer::~ReceiveBuffer() { release(); }

std::span<char> ReceiveBuffer::acquire(std::size_t wanted) {
  if (target_ == nullptr) {
    return std::span<char>(borrowed_, size_);
  }
  if (!held_) {
    // Zero-filled first: a string has no room that may be written before it is sized.
    window_ = std::min(wanted, size_);
    target_->resize(target_->size() + window_);
    held_ = true;
  }
  return std::span<char>(target_->data() + (target_->size() - window_), window_);
}

void ReceiveBuffer::release() noexcept {
  if (held_) {
    target_->resize(target_->size() - window_);
    held_ = false;
  }
}

void ReceiveBuffer::keep() noexcept { held_ = false; }

const char* ReceiveBuffer::data() const noexcept {
  if (target_ == nullptr) {
    return borrowed_;
  }
  return held_ ? target_->data() + (target_->size() - window_) : nullptr;
}

bool ReceiveBuffer::held() const noexcept { return target_ == nullptr || held_; }

// Holds the connection's write turn for one scope.
class Connection::Turn {
 public:
  explicit Turn(Impl& state) : state_(state) {}
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Impl& state_;
};

struct Connection::Impl {
  ~Impl() { drop_input(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Impl(RawConnection raw, const Limits& limits)
      : socket(std::move(raw.socket)),
        write_stall(limits.write_stall),
        close_wait(limits.close_wait) {
    // Reads after a wait for readiness must not block the thread.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    watch_peer(socket, limits);
    if (!raw.buffered.empty()) {
      keep(raw.buffered);
    }
  }

  // Bytes a read left over: until they are used up, this connection reads into a block of its
  // own after them.
  void keep(std::span<const char> bytes) {
    input = InputBlock(std::max(INPUT_BUFFER_SIZE, bytes.size()));
    std::copy(bytes.begin(), bytes.end(), input.data());
    begin = 0;
    end = bytes.size();
  }

  void drop_input() noexcept {
    input.reset();
    begin = end = 0;
  }

  using Received = std::tuple<boost::system::error_code, Chunk>;

  // A chunk from the bytes kept, or the sticky failure; nothing when more bytes are needed, and
  // then room is made after the kept bytes for the next read.
  std::optional<Received> take_kept(ReceiveBuffer& buffer) {
    if (closed && !receive_failure) {
      // Closed by this side: bytes the peer sent before are not read as frames any more.
      receive_failure = asio::error::not_connected;
    }
    if (receive_failure) {
      return Received{receive_failure, Chunk{Opcode::Continuation, 0, false}};
    }
    if (!input) {
      return std::nullopt;
    }
    const auto step = reader.read(std::span<const char>(input.data() + begin, end - begin), buffer);
    begin += step.consumed;
    if (step.error) {
      receive_failure = step.error;
      return Received{receive_failure, Chunk{Opcode::Continuation, 0, false}};
    }
    if (step.done) {
      return Received{boost::system::error_code{}, step.chunk};
    }
    // Everything given was used (the next read goes through the scratch buffer again) or is
    // an incomplete header (room is made after it for the next read).
    if (begin == end) {
      drop_input();
    } else if (end == input.size()) {
      std::copy(input.data() + begin, input.data() + end, input.data());
      end -= begin;
      begin = 0;
    }
    return std::nullopt;
  }

  // The socket is readable and nothing is kept: reads through the shared scratch buffer and
  // keeps only what is left over.
  std::optional<Received> read_ready(ReceiveBuffer& buffer) {
    const auto shared = scratch();
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(shared.data(), shared.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      return std::nullopt;
    }
    if (ec) {
      fail(ec);
      return std::nullopt;
    }
    return take_read(std::span<const char>(shared.data(), n), buffer);
  }

  // Reads frames from bytes just read into a block that is not kept (the scratch buffer, the
  // wait block), keeping what is left over.
  std::optional<Received> take_read(std::span<const char> bytes, ReceiveBuffer& buffer) {
    const auto step = reader.read(bytes, buffer);
    if (step.consumed < bytes.size()) {
      keep(bytes.subspan(step.consumed));
    }
    if (step.error) {
      receive_failure = step.error;
      return std::nullopt;
    }
    if (step.done) {
      return Received{boost::system::error_code{}, step.chunk};
    }
    return std::nullopt;
  }

  asio::mutable_buffer read_target() {
    return input ? asio::buffer(input.data() + end, input.size() - end)
                 : asio::buffer(wait_block.get(), WAIT_BLOCK_SIZE);
  }

  // Takes in what a read into read_target() brought.
  std::optional<Received> take_read(boost::system::error_code ec, std::size_t n,
                                    ReceiveBuffer& buffer) {
    if (ec) {
      fail(ec);
      return std::nullopt;
    }
    if (input) {
      end += n;
      return std::nullopt;
    }
    // A full block means more is likely waiting: the next read goes through the scratch
    // buffer, so a large message moves in large reads, not in blocks of this size.
    read_on = n == WAIT_BLOCK_SIZE;
    return take_read(std::span<const char>(wait_block.get(), n), buffer);
  }

  // The right to write passes to the longest-waiting writer, or is put down when none waits.
  void give_turn() {
    bool turn = true;
    if (!turns.try_send(turn)) {
      writing = false;
    }
  }

  // The first failure is the one receive reports; what follows from it (a wait cancelled by
  // the close) says less.
  void fail(boost::system::error_code ec) {
    if (!receive_failure) {
      receive_failure = ec;
    }
  }

  // The turn, when no writer holds it; else the caller waits for it with wait_turn. Plain, so
  // a write that finds the turn free costs no coroutine frame for it.
  bool take_free_turn() {
    if (writing) {
      return false;
    }
    writing = true;
    return true;
  }

  // Waits for the turn another writer holds, at most `bound` when one is given; false when
  // the bound passed first.
  asio::awaitable<bool> wait_turn(std::optional<std::chrono::milliseconds> bound) {
    if (!bound) {
      auto [ec, turn] = co_await turns.receive();
      co_return !ec;
    }
    // Shared with the timer's handler, which may run after this wait has ended; a signal
    // emitted then finds the wait finished and does nothing.
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::steady_timer timer(socket.get_executor(), *bound);
    timer.async_wait([stop](boost::system::error_code ec) {
      if (!ec) {
        stop->emit(asio::cancellation_type::terminal);
      }
    });
    auto [ec, turn] = co_await turns.receive(stop->slot());
    co_return !ec;
  }

  // Bytes the peer has not acknowledged yet, sent or not (SIOCOUTQ); -1 when unknown.
  int queued() {
    int bytes = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) != 0) {
      return -1;
    }
    return bytes;
  }

  // Waits until the socket takes more. A peer that takes no byte for `stall` (the kernel's send
  // queue does not shrink), or a wait still going at `give_up`, gets the connection dropped,
  // and the wait fails with timed_out. The queue is read every so often, not only when the
  // socket turns writable: behind a large send buffer a slow reader makes room for a write only
  // every few seconds.
  asio::awaitable<boost::system::error_code> wait_writable(std::chrono::milliseconds stall,
                                                           Clock::time_point give_up) {
    using namespace asio::experimental::awaitable_operators;
    const auto check = std::clamp(stall / 4, std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(std::chrono::seconds(1)));
    asio::steady_timer timer(socket.get_executor());
    auto progress_at = Clock::now();
    int last_queued = queued();
    for (;;) {
      timer.expires_at(std::min(Clock::now() + check, give_up));
      auto woken = co_await (socket.async_wait(asio::ip::tcp::socket::wait_write,
                                               asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woken.index() == 0) {
        co_return std::get<0>(std::get<0>(woken));
      }
      const int now_queued = queued();
      const auto now = Clock::now();
      if (now >= give_up) {
        drop(asio::error::timed_out);
        co_return asio::error::timed_out;
      }
      if (now_queued >= 0 && now_queued < last_queued) {
        last_queued = now_queued;
        progress_at = now;
      } else if (now - progress_at >= stall) {
        drop(asio::error::timed_out);
        co_return asio::error::timed_out;
      }
    }
  }

  // Writes every buffer from `first` on (entries are consumed): at once when the socket takes
  // them all, which small frames nearly always are, else waiting for room, at most `stall`
  // without progress and never past `give_up`.
  asio::awaitable<boost::system::error_code> write_all(
      std::vector<asio::const_buffer>& buffers, std::chrono::milliseconds stall,
      Clock::time_point give_up = Clock::time_point::max()) {
    std::size_t first = 0;
    for (;;) {
      boost::system::error_code ec;
      if (HTTP::detail::write_now(socket, buffers, first, ec)) {
        co_return boost::system::error_code{};
      }
      if (ec) {
        co_return ec;
      }
      const auto wait_ec = co_await wait_writable(stall, give_up);
      if (wait_ec) {
        co_return wait_ec;
      }
    }
  }

  void shut() {
    closed = true;
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Ends the connection at once with a reset, for a peer that is not taking what was sent:
  // neither a close frame nor the bytes still queued could reach it, and a plain close would
  // leave the kernel holding them. Pending waits end, and receive fails with `reason`.
  void drop(boost::system::error_code reason) {
    fail(reason);
    closed = true;
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // A pong's own writer: it waits for the turn, then sends the newest ping's payload.
  static asio::awaitable<void> write_pong(std::shared_ptr<Connection> connection) {
    Impl& state = *connection->impl_;
    if (!state.take_free_turn()) {
      // Named first: g++ 12 mishandles a co_await inside an if condition.
      const bool turn = co_await state.wait_turn(std::nullopt);
      if (!turn) {
        co_return;
      }
    }
    Turn turn(state);
    state.pong_writer = false;
    if (state.closed || !state.pending_pong) {
      co_return;
    }
    const std::string frame = encode_frame(Opcode::Pong, *state.pending_pong);
    state.pending_pong.reset();
    std::vector<asio::const_buffer> buffers{asio::buffer(frame)};
    // A failed write shows in the receive loop too, which ends the connection.
    co_await state.write_all(buffers, state.write_stall);
  }

  asio::ip::tcp::socket socket;
  // Frames go out whole and first come, first served: a writer holds the turn (`writing`)
  // from before its first byte until after its last, and hands it straight to the next
  // waiting writer.
  Runtime::Channel<bool> turns;
  // Received bytes; [begin, end) not yet read as frames. Held only while a read has left bytes
  // over: otherwise a connection (an idle tunnel, say) reads through the thread's shared
  // scratch buffer and holds no block of its own while it waits.
  InputBlock input;
  // Once a frame has come, the connection waits for the next by reading into a small block of
  // its own: a wait for readiness changes the descriptor's registration each time, a system
  // call per message (see drained_read.hpp). One that never received a frame, an idle tunnel,
  // waits for readiness and holds none.
  std::unique_ptr<char[]> wait_block;
  std::size_t begin = 0;
  std::size_t end = 0;
  FrameReader reader;
  boost::system::error_code receive_failure;  // sticky: a broken stream cannot be resynced
  std::chrono::milliseconds write_stall;
  std::chrono::milliseconds close_wait;
  // The newest ping's payload not yet answered; held apart, as few connections ever have one.
  std::unique_ptr<std::string> pending_pong;
  // Side by side, as every open connection holds them.
  bool writing = false;
  bool read_on = false;  // the last read filled the wait block
  bool closed = false;
  bool pong_writer = false;  // a writer for the pending pong is on its way
};

Connection::Turn::~Turn() { state_.give_turn(); }

Connection::Connection(RawConnection raw, const Limits& limits)
    : impl_(std::make_unique<Impl>(std::move(raw), limits)) {}

Connection::~Connection() = default;

asio::awaitable<std::tuple<boost::system::error_code, Chunk>> Connection::receive(
    ReceiveBuffer& buffer) {
  // The work between waits is in plain functions: a tunnel sits in this frame while idle (see
  // docs/design.md, "Frames an idle tunnel holds").
  Impl& state = *impl_;
  // The last chunk's room, unless the caller kept it, or a chunk placed in part is under way.
  if (!state.reader.placing()) {
    buffer.release();
  }
  // One result slot for every way out: each local of a coroutine takes room in its frame.
  std::optional<Impl::Received> done;
  for (;;) {
    // The reader takes room from the buffer only once it has payload to place.
    done = state.take_kept(buffer);
    if (done) {
      break;
    }
    // Nothing to place until the peer sends more; a chunk placed in part keeps its room.
    if (!state.reader.placing()) {
      buffer.release();
    }
    if (!state.input && state.read_on && !state.receive_failure) {
      state.read_on = false;
      done = state.read_ready(buffer);
      if (done) {
        break;
      }
      continue;
    }
    if (!state.input && !state.wait_block) {
      auto [wait_ec] = co_await state.socket.async_wait(asio::ip::tcp::socket::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
      if (wait_ec) {
        state.fail(wait_ec);
        continue;
      }
      done = state.read_ready(buffer);
      if (done) {
        state.wait_block = std::make_unique<char[]>(WAIT_BLOCK_SIZE);
        break;
      }
      continue;
    }
    // After the kept bytes, else into the wait block.
    auto [ec, n] = co_await HTTP::detail::async_read_drained(state.socket, state.read_target(),
                                                             asio::as_tuple(asio::use_awaitable));
    done = state.take_read(ec, n, buffer);
    if (done) {
      break;
    }
  }
  co_return *done;
}

asio::awaitable<std::tuple<boost::system::error_code, Chunk>> Connection::receive(
    std::span<char> buffer) {
  ReceiveBuffer borrowed(buffer);
  co_return co_await receive(borrowed);
}

asio::awaitable<void> Connection::send(Opcode opcode, std::string_view payload) {
  const std::array<std::string_view, 1> one{payload};
  co_await send_all(opcode, one);
}

asio::awaitable<void> Connection::send_all(Opcode opcode,
                                           std::span<const std::string_view> payloads) {
  if (is_control(opcode)) {
    for (const auto payload : payloads) {
      if (payload.size() > MAX_CONTROL_PAYLOAD) {
        throw std::invalid_argument("WebSocket control frame payload is longer than 125 bytes");
      }
    }
  }
  Impl& state = *impl_;
  if (state.closed) {
    throw_closed();
  }
  if (!state.take_free_turn()) {
    co_await state.wait_turn(std::nullopt);
  }
  Turn turn(state);
  if (state.closed) {
    throw_closed();
  }
  // Each frame is its header and the caller's payload, gathered into one write.
  std::string headers;
  headers.reserve(payloads.size() * MAX_FRAME_HEADER);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(payloads.size() * 2);
  for (const auto payload : payloads) {
    const auto at = headers.size();
    append_frame_header(headers, opcode, payload.size());
    buffers.emplace_back(headers.data() + at, headers.size() - at);
    if (!payload.empty()) {
      buffers.emplace_back(payload.data(), payload.size());
    }
  }
  const auto ec = co_await state.write_all(buffers, state.write_stall);
  if (ec) {
    throw boost::system::system_error(ec, "WebSocket send");
  }
}

void Connection::pong(const std::shared_ptr<Connection>& connection, std::string payload) {
  Impl& state = *connection->impl_;
  if (state.closed) {
    return;
  }
  if (state.pending_pong) {
    *state.pending_pong = std::move(payload);
  } else {
    state.pending_pong = std::make_unique<std::string>(std::move(payload));
  }
  if (!state.pong_writer) {
    state.pong_writer = true;
    Runtime::spawn(Impl::write_pong(connection), "websocket_pong");
  }
}

asio::awaitable<void> Connection::close(std::optional<std::uint16_t> code, std::string_view text) {
  Impl& state = *impl_;
  if (state.closed) {
    co_return;
  }
  // Closed from here on: later sends fail, and a second close sends nothing.
  state.closed = true;
  const std::string frame = encode_frame(Opcode::Close, close_payload(code, text));
  if (!state.take_free_turn()) {
    // The writer before may be stuck behind a peer that reads nothing: the close waits a
    // short while for it, and then goes without a frame.
    const bool turn = co_await state.wait_turn(state.close_wait);
    if (!turn) {
      state.drop(asio::error::timed_out);
      throw boost::system::system_error(asio::error::timed_out, "WebSocket close");
    }
  }
  boost::system::error_code ec;
  {
    Turn turn(state);
    std::vector<asio::const_buffer> buffers{asio::buffer(frame)};
    ec = co_await state.write_all(buffers, state.close_wait, Clock::now() + state.close_wait);
  }
  state.shut();
  if (ec) {
    throw boost::system::system_error(ec, "WebSocket close");
  }
}

void Connection::abort() {
  Impl& state = *impl_;
  if (state.writing) {
    state.drop(asio::error::not_connected);
  } else {
    state.shut();
  }
}

bool Connection::closed() const { return impl_->closed; }

boost::system::error_code Connection::failure() const { return impl_->receive_failure; }

}  // namespace HTTP::WebSocket
