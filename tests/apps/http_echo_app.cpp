// The platform HTTP server alone with one handler, for the black-box tests of the server.
// Every request is answered with its method, path, query, headers and body as text;
// "/throw" fails inside the handler, "/system-error" with an I/O failure that is not its
// connection's, and "/cut-chunked" and "/cut-length" fail once part of their body is out.
// Usage: http_echo_app -p PORT [-i HOST]

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace {

class Echo : public HTTP::Handler {
 public:
  boost::asio::awaitable<void> call(HTTP::Context& context) override {
    auto& request = context.request;
    auto& response = context.response;
    if (request.path == "/throw") {
      throw std::runtime_error("echo failure");
    }
    if (request.path == "/system-error") {
      throw boost::system::system_error(boost::asio::error::connection_refused);
    }
    if (request.path == "/cut-chunked" || request.path == "/cut-length") {
      if (request.path == "/cut-length") {
        response.headers().set("Content-Length", "1000");
      }
      response.write("the first part");
      co_await response.flush();
      throw std::runtime_error("echo cut short");
    }
    const auto body = co_await request.read_body();
    std::string text = "method: " + request.method + "\npath: " + request.path +
                       "\nquery: " + request.query + "\n";
    for (const auto& entry : request.headers) {
      text += "header: " + entry.name + ": " + request.headers.get(entry.name) + "\n";
    }
    text += body ? "body: " + *body : "no body";
    response.headers().set("Content-Type", "text/plain; charset=UTF-8");
    response.write(text);
  }
};

boost::asio::awaitable<void> serve(HTTP::Server& server, std::string host, std::int32_t port) {
  co_await Log::top().info("Listening at http://" + host + ":" + std::to_string(port));
  co_await server.listen();
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t port = 8080;
  std::string host = "127.0.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "-p") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "-i") {
      host = argv[i + 1];
    }
  }
  Runtime::initialize();
  Echo echo;
  HTTP::Server server({&echo});
  try {
    server.bind_tcp(host, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Runtime::exit(1);
  }
  Runtime::spawn(serve(server, host, port), "main");
  Runtime::run();
  Runtime::exit(0);
}
