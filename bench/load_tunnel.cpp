// A load tunnel client: opens N tunnels to a gateway and answers every request with status 200,
// one header and a fixed body, as fast as it can and with any number of requests in flight.
//
//   load_tunnel --port P [--tunnels N] [--body-bytes B]   prints one tunnel name per line, then
//                                                         "ready", and serves until killed
//   load_tunnel --flood [--seconds S]                     measures its own ceiling against an
//                                                         in-process server that floods it
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

std::string body_text(std::size_t bytes) {
  std::string body = "hello";
  body.resize(bytes, 'x');
  return body;
}

// The response for one request id: the template is built once and written around the id, so
// an answer copies nothing, whatever the body's size.
struct Answer {
  std::string head = R"({"type":"response","id":")";
  std::string tail;
  explicit Answer(std::size_t body_bytes) {
    tail =
        R"(","status_code":200,"headers":{"X-Load":"1"},"body":")" + body_text(body_bytes) + "\"}";
  }
};

// A client frame header: final text frame, masked as a client's frames must be, with a key of
// zero, so the gateway unmasks it like any client's while this client spends nothing on it.
std::size_t frame_header(std::size_t size, unsigned char (&out)[14]) {
  std::size_t n = 0;
  out[n++] = 0x81;
  if (size < 126) {
    out[n++] = static_cast<unsigned char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<unsigned char>(size >> 8);
    out[n++] = static_cast<unsigned char>(size);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[n++] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> shift);
    }
  }
  for (int i = 0; i < 4; ++i) {
    out[n++] = 0;
  }
  return n;
}

// The gateway writes {"type":"request","id":"<36 chars>",...}: the id is the second member.
std::string_view request_id(std::string_view text) {
  constexpr std::string_view marker = R"("id":")";
  const auto at = text.find(marker);
  if (at == std::string_view::npos) {
    return {};
  }
  const auto start = at + marker.size();
  const auto end = text.find('"', start);
  return end == std::string_view::npos ? std::string_view{} : text.substr(start, end - start);
}

asio::awaitable<void> serve_tunnel(websocket::stream<tcp::socket> ws, const Answer& answer) {
  beast::flat_buffer in;
  unsigned char header[14];
  for (;;) {
    auto [ec, n] = co_await ws.async_read(in, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    const std::string_view text(static_cast<const char*>(in.data().data()), in.size());
    const std::string_view id = request_id(text);
    const std::size_t size = answer.head.size() + id.size() + answer.tail.size();
    const std::array<asio::const_buffer, 4> frame{
        asio::buffer(header, frame_header(size, header)), asio::buffer(answer.head),
        asio::buffer(id.data(), id.size()), asio::buffer(answer.tail)};
    auto [wec, wn] =
        co_await asio::async_write(ws.next_layer(), frame, asio::as_tuple(asio::use_awaitable));
    in.consume(in.size());
    if (wec) {
      co_return;
    }
  }
}

asio::awaitable<void> open_tunnels(int port, int count, const Answer& answer) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    websocket::stream<tcp::socket> ws(executor);
    co_await ws.next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        asio::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(64 * 1024 * 1024);
    co_await ws.async_handshake("127.0.0.1", "/socket", asio::use_awaitable);
    beast::flat_buffer first;
    co_await ws.async_read(first, asio::use_awaitable);
    const std::string setting = beast::buffers_to_string(first.data());
    const auto at = setting.find("tolv-");
    std::cout << setting.substr(at, 9) << '\n';
    asio::co_spawn(executor, serve_tunnel(std::move(ws), answer), asio::detached);
  }
  std::cout << "ready" << std::endl;
}

// The ceiling: an in-process server floods one connection with request frames, keeping a
// window of them in flight, and counts the answers.
asio::awaitable<void> flood_server(tcp::acceptor& acceptor, std::atomic<long>& answered,
                                   std::chrono::steady_clock::time_point end) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  const std::string setting = R"({"type":"setting","key":"name","value":"tolv-0000"})";
  co_await ws.async_write(asio::buffer(setting), asio::use_awaitable);
  const std::string request =
      R"({"type":"request","id":"00000000-0000-4000-8000-000000000000","method":"GET","path":"/","headers":{"Host":"tolv-0000.localhost","User-Agent":"flood"}})";
  // Writer and reader run side by side: a window of 128 requests in flight.
  std::atomic<long> sent{0};
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          while (sent - answered < 128) {
            co_await ws.async_write(asio::buffer(request), asio::use_awaitable);
            ++sent;
          }
          wake.expires_after(std::chrono::hours(1));
          co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
          if (std::chrono::steady_clock::now() > end) co_return;
        }
      },
      asio::detached);
  beast::flat_buffer in;
  while (std::chrono::steady_clock::now() < end) {
    co_await ws.async_read(in, asio::use_awaitable);
    in.consume(in.size());
    ++answered;
    wake.cancel();
  }
  ws.next_layer().close();
}

int flood(double seconds, std::size_t body_bytes) {
  asio::io_context server_io(1);
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  std::atomic<long> answered{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  asio::co_spawn(server_io, flood_server(acceptor, answered, end), asio::detached);
  std::thread server([&] { server_io.run(); });

  asio::io_context client_io(1);
  Answer answer(body_bytes);
  asio::co_spawn(client_io, open_tunnels(port, 1, answer), asio::detached);
  std::thread client([&] { client_io.run(); });
  server.join();
  client_io.stop();
  client.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("client ceiling: %.0f answers/s over one tunnel\n",
              static_cast<double>(answered.load()) / elapsed);
  return 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a tool's start-up failure ends in terminate
int main(int argc, char** argv) {
  int port = 0;
  int tunnels = 1;
  std::size_t body_bytes = 11;
  bool flood_mode = false;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&] { return i + 1 < argc ? argv[++i] : "0"; };
    if (arg == "--port")
      port = std::atoi(value());
    else if (arg == "--tunnels")
      tunnels = std::atoi(value());
    else if (arg == "--body-bytes")
      body_bytes = std::strtoull(value(), nullptr, 10);
    else if (arg == "--flood")
      flood_mode = true;
    else if (arg == "--seconds")
      seconds = std::atof(value());
  }
  if (flood_mode) {
    return flood(seconds, body_bytes);
  }
  asio::io_context io(1);
  Answer answer(body_bytes);
  asio::co_spawn(io, open_tunnels(port, tunnels, answer), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        std::cerr << "load_tunnel: " << failure.what() << std::endl;
        std::exit(1);
      }
    }
  });
  io.run();
  return 0;
}
