#include "http_connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "drained_read.hpp"
#include "http_parser.hpp"
#include "http_watchdog.hpp"
#include "platform/log.hpp"
#include "socket_write.hpp"

namespace HTTP::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Log::Logger& server_log() {
  static const Log::Logger logger("http.server");
  return logger;
}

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

// Where a request's body source and its response's output point: the connection's socket
// while the request loop runs. The context of an upgraded request outlives the loop, and
// reaching the socket through it afterwards fails as any use of a handed-over socket does.
// Forwarding returns the loop's own awaitable (a plain pass-through: see docs/design.md).
class ConnectionPort final : public BodySource, public ResponseOutput {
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

// What outlives a connection's request loop, in the frame of the connection's task: the port
// its requests reach the socket through, the current request's context, and for an upgraded
// connection the procedure, which its task may call into while it runs.
struct ConnectionTaskState {
  explicit ConnectionTaskState(ContextType type) : context(type) {}

  ConnectionPort port;
  ContextSlot context;
  UpgradeProcedure procedure;
};

// One client connection: reads requests one after another, runs the handler chain for each
// and completes its response. Lives in the frame of the request loop's task, which ends when
// the connection closes or is upgraded; the request's context lives one frame further out, so
// that an upgraded connection holds only that context and what its procedure needs.
class Connection final : public BodySource, public ResponseOutput {
 public:
  Connection(tcp::socket socket, Handler& first, const Limits& limits, ConnectionTaskState& task)
      : socket_(std::move(socket)),
        first_(first),
        limits_(limits),
        watchdog_(socket_),
        task_(task) {
    task_.port.attach(this, this);
  }
  ~Connection() override { task_.port.attach(nullptr, nullptr); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection ends. When a request upgrades it, the task of the
  // upgrade procedure, not yet started; else nothing (an awaitable that is not valid).
  asio::awaitable<asio::awaitable<void>> serve();

  asio::awaitable<std::string> read_all() override;
  asio::awaitable<void> write(std::string_view bytes) override;
  asio::awaitable<void> write_all(std::span<const std::string_view> pieces) override;

 private:
  // What the loop does once an answer is out, when the connection stays.
  enum class After { next, drain };

  std::string_view buffered() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  asio::awaitable<boost::system::error_code> read_more();
  [[noreturn]] void socket_failed(boost::system::error_code ec);
  bool own_socket_failure(const std::exception_ptr& failure) const;
  asio::awaitable<detail::HeadResult> read_head(Request& request);
  void start_request();
  Context& open_exchange(Request&& request);
  asio::awaitable<void> answer_failure(Response& response, std::exception_ptr failure);
  asio::awaitable<void> hand_over(Context& context);
  After settle(Response& response);
  asio::awaitable<bool> finish(Response& response);
  asio::awaitable<void> refuse(int status);
  asio::awaitable<bool> drain();
  asio::awaitable<void> linger();

  tcp::socket socket_;
  Handler& first_;  // the application owns the chain; it outlives every connection
  const Limits limits_;
  Watchdog watchdog_;
  ConnectionTaskState&
      task_;  // owned by the frame of the connection's task, which awaits this loop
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
  // Most answers fit the socket's send buffer: they go at once, and only what did not fit waits.
  std::size_t first = 0;
  boost::system::error_code ec;
  if (detail::write_now(socket_, std::span(buffers.data(), count), first, ec)) {
    co_return;
  }
  if (ec) {
    socket_failed(ec);
  }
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

// A new request: what the last one left is gone, its context first (a handler's hold on it
// ends with the request).
void Connection::start_request() {
  task_.context.reset();
  if (reader_) {
    reader_->restart();
  } else {
    reader_.emplace(limits_);
  }
  continue_sent_ = false;
  socket_error_.reset();
}

Context& Connection::open_exchange(Request&& request) {
  request.set_body_source(&task_.port, reader_->has_body());
  const bool head_only = request.method == "HEAD";
  Response fresh(&task_.port, head_only, reader_->keep_alive());
  fresh.set_http10(reader_->http10());
  return task_.context.emplace(std::move(request), std::move(fresh));
}

// A failure escaped the handler chain: the connection ends after an answer, where one can
// still be given.
asio::awaitable<void> Connection::answer_failure(Response& response, std::exception_ptr failure) {
  if (own_socket_failure(failure)) {
    co_return;  // the peer is gone: no one to answer
  }
  co_await server_log().error("Unhandled exception on HTTP::Handler", {}, failure);
  if (response.upgraded()) {
    co_return;
  }
  if (response.headers_sent()) {
    // The body is cut short. Its framing is left unfinished (no last chunk, no padding of a
    // Content-Length) and the connection ends, so the client can tell (RFC 9112 sections 6.3
    // and 7.1).
    co_await linger();
    co_return;
  }
  if (!response.closed()) {
    const int refusal = reader_->refusal();
    response.respond_with_status(refusal != 0 ? refusal : 500);
  }
  response.set_keep_alive(false);
  if (co_await finish(response)) {
    co_await linger();
  }
}

// The upgrade procedure's task, not yet started: it runs once this loop's frame is gone, as an
// upgraded connection may stay open for hours and needs neither the read buffer nor the parser
// nor this frame. The socket and the bytes read past the head go with it.
asio::awaitable<void> Connection::hand_over(Context& context) {
  watchdog_.release();
  task_.procedure = context.response.take_upgrade();
  // The context is kept as long: its header tables are cut down to what they hold.
  context.request.headers = Headers(context.request.headers);
  context.response.headers() = Headers(context.response.headers());
  RawConnection raw{std::move(socket_), std::string(buffered())};
  return task_.procedure(std::move(raw));
}

// What becomes of the connection once the answer is out, decided before it goes: a body the
// handlers left unread is drained to keep the connection, or the connection ends.
Connection::After Connection::settle(Response& response) {
  // A body over the bound or with broken framing ends the request with its own answer,
  // whatever the handlers made of the failed read.
  if (reader_->refusal() != 0 && !response.closed() && !response.headers_sent()) {
    response.respond_with_status(reader_->refusal());
  }
  if (reader_->failed()) {
    response.set_keep_alive(false);
    return After::next;
  }
  if (reader_->body_done()) {
    return After::next;
  }
  const auto left = reader_->remaining();
  // Without the 100 (Continue) the client may never send the body (RFC 9110 10.1.1).
  if ((reader_->expects_continue() && !continue_sent_) || (left && *left > kDrainLimit)) {
    response.set_keep_alive(false);
    return After::next;
  }
  return After::drain;
}

asio::awaitable<asio::awaitable<void>> Connection::serve() {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  for (;;) {
    start_request();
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
    auto& context = open_exchange(std::move(request));
    auto& response = context.response;

    std::exception_ptr failure;
    try {
      co_await first_.call(context);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await answer_failure(response, std::move(failure));
      co_return asio::awaitable<void>();
    }
    if (response.upgraded()) {
      co_return hand_over(context);
    }

    const After after = settle(response);
    if (!co_await finish(response)) {
      co_return asio::awaitable<void>();
    }
    if (!response.keep_alive()) {
      if (reader_->failed() || !reader_->body_done()) {
        co_await linger();
      }
      co_return asio::awaitable<void>();
    }
    if (after == After::drain && !co_await drain()) {
      co_return asio::awaitable<void>();
    }
  }
}

// `socket`, `limits` and `task` belong to serve_connection's frame, which awaits this task. They
// are passed by reference so that the frame holds no copies of them as call arguments: it stays
// as long as the connection, an upgraded one's too.
asio::awaitable<asio::awaitable<void>> serve_requests(tcp::socket& socket, Handler* first,
                                                      const Limits& limits,
                                                      ConnectionTaskState* task) {
  Connection connection(std::move(socket), *first, limits, *task);
  co_return co_await connection.serve();
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, Handler* first, Limits limits,
                                       ContextType context_type) {
  ConnectionTaskState task(context_type);
  auto upgraded = co_await serve_requests(socket, first, limits, &task);
  if (!upgraded.valid()) {
    co_return;
  }
  try {
    co_await std::move(upgraded);
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace HTTP::detail
