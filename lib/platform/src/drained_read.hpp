#pragma once
// A socket read that completes as async_read_some does, with one difference: a read that comes
// back short of its buffer marks the socket drained, so the next read waits for readiness
// instead of trying the socket first. Asio tries every read at once unless the last one saw
// end of input; on a request-and-answer connection that try finds the socket empty nearly
// every time (the peer has not had the answer yet), one system call per message for nothing.
//
// Sound with the edge-triggered reactor: bytes that arrive after the short read raise a new
// readiness event, and that event re-arms the try, so none wait unseen. It is the loop's own
// receive operation with the short-read rule, and so leans on the reactor's internals: the
// version check below makes an upgrade of Boost look at it again.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <type_traits>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_DISABLE_EPOLL)
#define TOLVANE_DRAINED_READ 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#endif

namespace HTTP::detail {

namespace asio = boost::asio;

#ifdef TOLVANE_DRAINED_READ

namespace drained {

using asio::detail::reactor_op;

template <typename Handler, typename IoExecutor>
class Op : public reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(const boost::system::error_code& success_ec, asio::detail::socket_type socket,
     asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(success_ec, &Op::do_perform, &Op::do_complete),
        socket_(socket),
        buffer_(buffer),
        handler_(static_cast<Handler&&>(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<Op*>(base);
    if (!asio::detail::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(),
                                                      o->buffer_.size(), 0, true, o->ec_,
                                                      o->bytes_transferred_)) {
      return not_done;
    }
    // Short of the buffer (or end of input): nothing more is waiting right now.
    return !o->ec_ && o->bytes_transferred_ == o->buffer_.size() ? done : done_and_exhausted;
  }

  static void do_complete(void* owner, asio::detail::operation* base,
                          const boost::system::error_code&, std::size_t) {
    // As the loop's own receive completes: the handler is moved out and the memory freed
    // before the upcall.
    auto* o = static_cast<Op*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(
        static_cast<asio::detail::handler_work<Handler, IoExecutor>&&>(o->work_));
    asio::detail::binder2<Handler, boost::system::error_code, std::size_t> handler(
        o->handler_, o->ec_, o->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  asio::detail::socket_type socket_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// The socket's reactor registration is a protected member of the socket class; a pointer to
// that member, formed through a derived class, reaches it on any socket.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& implementation(asio::ip::tcp::socket& socket) {
    constexpr auto member = &SocketAccess::impl_;
    return (socket.*member).get_implementation();
  }
};

struct Initiate {
  asio::ip::tcp::socket* socket;

  template <typename Handler>
  void operator()(Handler&& handler, asio::mutable_buffer buffer) const {
    using Decayed = std::decay_t<Handler>;
    using Executor = asio::ip::tcp::socket::executor_type;
    using O = Op<Decayed, Executor>;
    if (asio::get_associated_cancellation_slot(handler).is_connected()) {
      // A caller that cancels this one operation gets the loop's own receive, which can.
      socket->async_read_some(buffer, static_cast<Handler&&>(handler));
      return;
    }
    auto& impl = SocketAccess::implementation(*socket);
    auto& reactor = asio::use_service<asio::detail::reactor>(
        asio::query(socket->get_executor(), asio::execution::context));
    Decayed local(static_cast<Handler&&>(handler));
    typename O::ptr p = {asio::detail::addressof(local), O::ptr::allocate(local), 0};
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): Asio's op holder `p` owns it until queued
    p.p = new (p.v)
        O(boost::system::error_code(), impl.socket_, buffer, local, socket->get_executor());
    // As the loop's own receive starts: an empty buffer completes at once, and the socket is
    // made non-blocking first (a closed one fails there).
    namespace ops = asio::detail::socket_ops;
    if (buffer.size() != 0 &&
        ((impl.state_ & ops::non_blocking) ||
         ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_))) {
      reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false,
                       true);
    } else {
      reactor.post_immediate_completion(p.p, false);
    }
    p.v = p.p = 0;
  }
};

}  // namespace drained

template <typename Token>
auto async_read_drained(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      drained::Initiate{&socket}, token, buffer);
}

#else

template <typename Token>
auto async_read_drained(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, Token&& token) {
  return socket.async_read_some(buffer, static_cast<Token&&>(token));
}

#endif

}  // namespace HTTP::detail
