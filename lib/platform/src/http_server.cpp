#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "drained_read.hpp"
#include "http_parser.hpp"
#include "platform/http/context.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace HTTP {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
// An unread body up to this size is read and dropped to keep the connection; a larger one
// costs less to end the connection for.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;
// After an answer that ends the connection, what the client still sends is read and dropped
// for a while, so closing with unread bytes does not reset the connection before the client
// has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

const Log::Logger& server_log() {
  static const Log::Logger logger("http.server");
  return logger;
}

// Cancels the socket's pending operations when a deadline passes. Arming only moves the
// deadline: the timer wakes at its old expiry and waits again for a later deadline, so the
// arm and disarm on every request cost no timer operation. The timer's handler holds only
// the shared state, so it stays harmless after the connection is gone.
class Watchdog {
 public:
  explicit Watchdog(tcp::socket& socket) : state_(std::make_shared<State>(socket.get_executor())) {
    state_->socket = &socket;
  }
  ~Watchdog() { release(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(Clock::duration after) {
    state_->deadline = Clock::now() + after;
    state_->fired = false;
    if (!state_->waiting || state_->timer.expiry() > state_->deadline) {
      wait(state_);
    }
  }

  void disarm() {
    state_->deadline = Clock::time_point::max();
    state_->fired = false;
  }

  // The socket is handed on (an upgrade) or about to go: never touch it again.
  void release() {
    disarm();
    state_->socket = nullptr;
    state_->timer.cancel();
  }

  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    tcp::socket* socket = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    std::uint64_t generation = 0;  // of the wait in progress; older handlers do nothing
    bool waiting = false;
    bool fired = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    const auto generation = ++state->generation;
    state->waiting = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state, generation](boost::system::error_code) {
      if (state->generation != generation) {
        return;
      }
      state->waiting = false;
      if (state->socket == nullptr || state->deadline == Clock::time_point::max()) {
        return;
      }
      if (Clock::now() < state->deadline) {
        wait(state);
        return;
      }
      state->fired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

[[noreturn]] void throw_handed_over() {
  // As a read or write on the socket the connection no longer owns would fail.
  throw boost::system::system_error(asio::error::bad_descriptor);
}

asio::awaitable<std::string> read_handed_over() {
  throw_handed_over();
  co_return std::string();
}

asio::awaitable<void> write_handed_over() {
  throw_handed_over();
  co_return;
}

// Where a request's body source and its response's output point. It forwards to the request
// loop while that runs; the context of an upgraded request outlives the loop, and reaching the
// connection through it afterwards fails as any use of a handed-over socket does. Forwarding
// returns the loop's own awaitable (a plain pass-through: see docs/design.md).
class Link final : public BodySource, public ResponseOutput {
 public:
  void attach(BodySource* source, ResponseOutput* output) {
    source_ = source;
    output_ = output;
  }

  asio::awaitable<std::string> read_all() override {
    return source_ != nullptr ? source_->read_all() : read_handed_over();
  }
  asio::awaitable<void> write(std::string_view bytes) override {
    return output_ != nullptr ? output_->write(bytes) : write_handed_over();
  }
  asio::awaitable<void> write_all(std::span<const std::string_view> pieces) override {
    return output_ != nullptr ? output_->write_all(pieces) : write_handed_over();
  }

 private:
  BodySource* source_ = nullptr;
  ResponseOutput* output_ = nullptr;
};

// The connection's current request context, of the application's type. Its block is taken at the
// first request and every later request's context is built in it again, so a request costs no
// allocation for its context; the block stays as long as the connection.
class ContextSlot {
 public:
  explicit ContextSlot(ContextType type) : type_(type) {}
  ~ContextSlot() { reset(); }
  ContextSlot(const ContextSlot&) = delete;
  ContextSlot& operator=(const ContextSlot&) = delete;

  Context& emplace(Request&& request, Response&& response) {
    reset();
    if (!block_) {
      block_ = std::make_unique_for_overwrite<std::byte[]>(type_.size);
    }
    context_ = type_.build(block_.get(), std::move(request), std::move(response));
    return *context_;
  }

  void reset() {
    if (context_ != nullptr) {
      std::destroy_at(context_);  // the virtual destructor: the type's own
      context_ = nullptr;
    }
  }

 private:
  const ContextType type_;
  std::unique_ptr<std::byte[]> block_;
  Context* context_ = nullptr;  // built in block_, or none
};

// What outlives a connection's request loop, in the frame of the connection's task: the
// current request's context, and for an upgraded connection the procedure, which its task may
// call into while it runs.
struct Kept {
  explicit Kept(ContextType type) : context(type) {}

  Link link;
  ContextSlot context;
  UpgradeProcedure procedure;
};

// One client connection: reads requests one after another, runs the handler chain for each
// and completes its response. Lives in the frame of the request loop's task, which ends when
// the connection closes or is upgraded; the request's context lives one frame further out, so
// that an upgraded connection holds only that context and what its procedure needs.
class Connection final : public BodySource, public ResponseOutput {
 public:
  Connection(tcp::socket socket, Handler& first, const Limits& limits, Kept& kept)
      : socket_(std::move(socket)),
        first_(first),
        limits_(limits),
        watchdog_(socket_),
        kept_(kept) {
    kept_.link.attach(this, this);
  }
  ~Connection() { kept_.link.attach(nullptr, nullptr); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection ends. When a request upgrades it, the task of the
  // upgrade procedure, not yet started; else nothing (an awaitable that is not valid).
  asio::awaitable<asio::awaitable<void>> serve();

  asio::awaitable<std::string> read_all() override;
  asio::awaitable<void> write(std::string_view bytes) override;
  asio::awaitable<void> write_all(std::span<const std::string_view> pieces) override;

 private:
  std::string_view buffered() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  asio::awaitable<boost::system::error_code> read_more();
  [[noreturn]] void socket_failed(boost::system::error_code ec);
  bool own_socket_failure(const std::exception_ptr& failure) const;
  asio::awaitable<detail::HeadResult> read_head(Request& request);
  asio::awaitable<bool> finish(Response& response);
  asio::awaitable<void> refuse(int status);
  asio::awaitable<bool> drain();
  asio::awaitable<void> linger();

  tcp::socket socket_;
  Handler& first_;  // the application owns the chain; it outlives every connection
  const Limits limits_;
  Watchdog watchdog_;
  Kept& kept_;  // owned by the frame of the connection's task, which awaits this loop
  boost::beast::flat_buffer buffer_;
  std::optional<detail::RequestReader> reader_;
  bool continue_sent_ = false;
  // Set when a read or write on this connection's socket fails for a handler: that failure,
  // escaping the chain, means the peer is gone and there is no one to answer.
  std::optional<boost::system::error_code> socket_error_;
};

void Connection::socket_failed(boost::system::error_code ec) {
  socket_error_ = ec;
  throw boost::system::system_error(ec);
}

bool Connection::own_socket_failure(const std::exception_ptr& failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return socket_error_ && e.code() == *socket_error_;
  } catch (...) {
    return false;
  }
}

asio::awaitable<boost::system::error_code> Connection::read_more() {
  auto [ec, size] =
      co_await detail::async_read_drained(socket_, buffer_.prepare(kReadSize), kAsTuple);
  if (!ec && watchdog_.fired()) {
    ec = asio::error::timed_out;  // the data came, but after the deadline
  }
  if (ec) {
    co_return watchdog_.fired() ? boost::system::error_code(asio::error::timed_out) : ec;
  }
  buffer_.commit(size);
  co_return ec;
}

asio::awaitable<detail::HeadResult> Connection::read_head(Request& request) {
  // Waiting for a request to start is bounded by the idle limit; once its first byte is
  // here, the whole head must follow within the head limit.
  bool started = buffer_.size() > 0;
  watchdog_.arm(started ? Clock::duration(limits_.head) : Clock::duration(limits_.idle));
  for (;;) {
    if (buffer_.size() > 0) {
      const auto result = reader_->read_head(buffered(), request);
      buffer_.consume(result.consumed);
      if (result.kind != detail::HeadResult::Kind::NeedMore) {
        watchdog_.disarm();
        co_return result;
      }
      if (!started && buffer_.size() > 0) {
        started = true;
        watchdog_.arm(limits_.head);
      }
    }
    if (co_await read_more()) {
      watchdog_.disarm();
      co_return detail::HeadResult{};
    }
  }
}

asio::awaitable<std::string> Connection::read_all() {
  if (!reader_->failed() && reader_->expects_continue() && !continue_sent_) {
    continue_sent_ = true;
    co_await write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  for (;;) {
    buffer_.consume(reader_->read_body(buffered()));
    if (reader_->body_done()) {
      break;
    }
    // A body that stops coming is an idle connection.
    watchdog_.arm(limits_.idle);
    const auto ec = co_await read_more();
    watchdog_.disarm();
    if (ec) {
      socket_failed(ec == asio::error::eof ? asio::error::connection_reset : ec);
    }
  }
  co_return reader_->take_body();
}

asio::awaitable<void> Connection::write(std::string_view bytes) {
  const std::array<std::string_view, 1> pieces{bytes};
  co_await write_all(pieces);
}

asio::awaitable<void> Connection::write_all(std::span<const std::string_view> pieces) {
  std::array<asio::const_buffer, 8> buffers;
  if (pieces.size() > buffers.size()) {
    for (const auto piece : pieces) {
      co_await write(piece);
    }
    co_return;
  }
  std::size_t count = 0;
  std::size_t total = 0;
  for (const auto piece : pieces) {
    if (!piece.empty()) {
      buffers[count++] = asio::const_buffer(piece.data(), piece.size());
      total += piece.size();
    }
  }
  if (total == 0) {
    co_return;
  }
  // Most answers fit the socket's send buffer: write at once, without a trip through the
  // event loop, and wait only for what did not fit.
  boost::system::error_code ec;
  auto sent = socket_.write_some(std::span(buffers.data(), count), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    socket_failed(ec);
  }
  if (sent == total) {
    co_return;
  }
  std::size_t first = 0;
  while (sent >= buffers[first].size()) {
    sent -= buffers[first].size();
    ++first;
  }
  buffers[first] += sent;
  watchdog_.arm(limits_.idle);
  auto [write_ec, written] = co_await asio::async_write(
      socket_, std::span(buffers.data() + first, count - first), kAsTuple);
  const bool fired = watchdog_.fired();
  watchdog_.disarm();
  if (write_ec) {
    socket_failed(fired ? asio::error::timed_out : write_ec);
  }
}

asio::awaitable<bool> Connection::finish(Response& response) {
  try {
    co_await response.finish();
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::refuse(int status) {
  Response response(this, false, false);
  response.respond_with_status(status);
  if (co_await finish(response)) {
    co_await linger();
  }
}

asio::awaitable<bool> Connection::drain() {
  std::uint64_t dropped = 0;
  watchdog_.arm(limits_.idle);
  for (;;) {
    try {
      const auto used = reader_->skip_body(buffered());
      buffer_.consume(used);
      dropped += used;
    } catch (const std::exception&) {
      co_return false;
    }
    if (reader_->body_done()) {
      watchdog_.disarm();
      co_return true;
    }
    if (dropped > kDrainLimit || co_await read_more()) {
      co_return false;
    }
  }
}

asio::awaitable<void> Connection::linger() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    co_return;
  }
  watchdog_.arm(kLingerTime);
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    buffer_.consume(buffer_.size());
    auto [read_ec, size] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAsTuple);
    if (read_ec) {
      break;
    }
    dropped += size;
  }
  watchdog_.disarm();
}

asio::awaitable<asio::awaitable<void>> Connection::serve() {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  for (;;) {
    kept_.context.reset();
    if (reader_) {
      reader_->restart();
    } else {
      reader_.emplace(limits_);
    }
    continue_sent_ = false;
    socket_error_.reset();
    Request request;
    const auto head = co_await read_head(request);
    if (head.kind == detail::HeadResult::Kind::NeedMore) {
      // Closed, failed or timed out before a whole head: nothing to answer.
      co_return asio::awaitable<void>();
    }
    if (head.kind == detail::HeadResult::Kind::Refused) {
      co_await refuse(head.status);
      co_return asio::awaitable<void>();
    }

    request.set_body_source(&kept_.link, reader_->has_body());
    const bool head_only = request.method == "HEAD";
    Response fresh(&kept_.link, head_only, reader_->keep_alive());
    fresh.set_http10(reader_->http10());
    auto& context = kept_.context.emplace(std::move(request), std::move(fresh));
    auto& response = context.response;

    std::exception_ptr failure;
    try {
      co_await first_.call(context);
    } catch (...) {
      failure = std::current_exception();
    }

    if (failure) {
      if (own_socket_failure(failure)) {
        co_return asio::awaitable<void>();
      }
      co_await server_log().error("Unhandled exception on HTTP::Handler", {}, failure);
      if (response.upgraded()) {
        co_return asio::awaitable<void>();
      }
      if (response.headers_sent()) {
        // The body is cut short. Its framing is left unfinished (no last chunk, no padding of
        // a Content-Length) and the connection ends, so the client can tell (RFC 9112 sections
        // 6.3 and 7.1).
        co_await linger();
        co_return asio::awaitable<void>();
      }
      if (!response.closed()) {
        const int refusal = reader_->refusal();
        response.respond_with_status(refusal != 0 ? refusal : 500);
      }
      response.set_keep_alive(false);
      if (co_await finish(response)) {
        co_await linger();
      }
      co_return asio::awaitable<void>();
    }

    if (response.upgraded()) {
      watchdog_.release();
      // The procedure's task runs once this loop's frame is gone: an upgraded connection may
      // stay open for hours, and needs neither the read buffer nor the parser nor this frame.
      kept_.procedure = response.take_upgrade();
      // The context is kept as long: its header tables are cut down to what they hold.
      context.request.headers = Headers(context.request.headers);
      response.headers() = Headers(response.headers());
      RawConnection raw{std::move(socket_), std::string(buffered())};
      co_return kept_.procedure(std::move(raw));
    }

    // A body over the bound or with broken framing ends the request with its own answer,
    // whatever the handlers made of the failed read.
    if (reader_->refusal() != 0 && !response.closed() && !response.headers_sent()) {
      response.respond_with_status(reader_->refusal());
    }
    bool must_drain = false;
    if (reader_->failed()) {
      response.set_keep_alive(false);
    } else if (!reader_->body_done()) {
      const auto left = reader_->remaining();
      // Without the 100 (Continue) the client may never send the body (RFC 9110 10.1.1).
      if ((reader_->expects_continue() && !continue_sent_) || (left && *left > kDrainLimit)) {
        response.set_keep_alive(false);
      } else {
        must_drain = true;
      }
    }
    if (!co_await finish(response)) {
      co_return asio::awaitable<void>();
    }
    if (!response.keep_alive()) {
      if (reader_->failed() || !reader_->body_done()) {
        co_await linger();
      }
      co_return asio::awaitable<void>();
    }
    if (must_drain && !co_await drain()) {
      co_return asio::awaitable<void>();
    }
  }
}

// `socket`, `limits` and `kept` belong to serve_connection's frame, which awaits this task. They
// are passed by reference so that the frame holds no copies of them as call arguments: it stays
// as long as the connection, an upgraded one's too.
asio::awaitable<asio::awaitable<void>> serve_requests(tcp::socket& socket, Handler* first,
                                                      const Limits& limits, Kept* kept) {
  Connection connection(std::move(socket), *first, limits, *kept);
  co_return co_await connection.serve();
}

asio::awaitable<void> serve_connection(tcp::socket socket, Handler* first, Limits limits,
                                       ContextType context_type) {
  Kept kept(context_type);
  auto upgraded = co_await serve_requests(socket, first, limits, &kept);
  if (!upgraded.valid()) {
    co_return;
  }
  try {
    co_await std::move(upgraded);
  } catch (const boost::system::system_error&) {
  }
}

bool descriptors_exhausted(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Handler* first, Limits limits,
                                  ContextType context_type) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return;
      }
      // The failure goes as text: with every descriptor taken, nothing else may need one.
      Log::Data data;
      data.push_back(Log::Item{"error", ec.message()});
      co_await server_log().error("Error while connecting a new socket", std::move(data));
      if (descriptors_exhausted(ec)) {
        // Nothing can be accepted until a descriptor is freed: wait instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kAsTuple);
      }
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Runtime::spawn(serve_connection(std::move(socket), first, limits, context_type),
                   "http.connection");
  }
}

}  // namespace

struct Server::Impl {
  static Handler* first(const Server& server) { return server.handlers_.front(); }
};

Server::Server(std::vector<Handler*> handlers, Limits limits, ContextType context_type)
    : handlers_(std::move(handlers)), limits_(limits), context_type_(context_type) {
  if (handlers_.empty()) {
    throw std::invalid_argument("An HTTP server needs at least one handler");
  }
  for (std::size_t i = 0; i < handlers_.size(); ++i) {
    handlers_[i]->set_next(i + 1 < handlers_.size() ? handlers_[i + 1] : nullptr);
  }
}

Server::~Server() { close(); }

asio::awaitable<void> Server::listen() {
  if (acceptors_.empty()) {
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // Woken when the last accept task ends.
  auto all_ended = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
  auto running = std::make_shared<std::size_t>(acceptors_.size());
  for (auto& acceptor : acceptors_) {
    asio::co_spawn(executor, accept_loop(acceptor, Impl::first(*this), limits_, context_type_),
                   [all_ended, running](std::exception_ptr) {
                     if (--*running == 0) {
                       all_ended->cancel();
                     }
                   });
  }
  co_await all_ended->async_wait(kAsTuple);
}

void Server::close() {
  for (auto& acceptor : acceptors_) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
}

}  // namespace HTTP
