// An application on the framework that serves files, for the black-box tests of file sending
// and static files. GET and HEAD /download/<name> run an action that sends
// <dir>/downloads/<name> with compression allowed; every other request first meets a static
// handler on <dir>/public (no fall-through, listings on) placed right after the exception
// handler. Usage: files_app -p PORT -d DIR

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"
#include "weir/application.hpp"
#include "weir/controllers/http.hpp"
#include "weir/extensions/context.hpp"
#include "weir/handlers/static.hpp"
#include "weir/helpers/file_download.hpp"
#include "weir/parsers/parameter_box.hpp"
#include "weir/support/mime_types.hpp"

namespace {

class FilesApp : public Weir::Application {
 public:
  explicit FilesApp(std::string dir) : Weir::Application("production", true), dir_(std::move(dir)) {
    set_extra_handler(std::make_unique<Weir::Handlers::Static>(dir_ + "/public", false, true));
    auto& controller = own(std::make_unique<Weir::Controllers::Http>());
    for (auto method : {"get", "head"}) {
      http_route(method, "/download/:name", controller,
                 [this](HTTP::Context& context) { return download(context); });
    }
  }

 private:
  // `context` is kept alive by the connection task until the action has finished.
  boost::asio::awaitable<void> download(HTTP::Context& context) {
    const std::string* name = Weir::Context::of(context).parameters->url().find("name");
    co_await Weir::Extensions::Context::send_file(context, dir_ + "/downloads/" + *name, true);
  }

  std::string dir_;
};

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a tool's start-up failure ends in terminate
int main(int argc, char** argv) {
  std::int32_t port = 0;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "-p") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "-d") {
      dir = argv[i + 1];
    }
  }
  if (port == 0 || dir.empty()) {
    std::fprintf(stderr, "usage: files_app -p PORT -d DIR\n");
    return 1;
  }
  Runtime::initialize();
  Weir::Support::MimeTypes::initialize();
  FilesApp app(dir);
  app.set_port(port);
  boost::asio::co_spawn(Runtime::context(), app.run(), [](std::exception_ptr failure) {
    if (failure) {
      std::fprintf(stderr, "%s\n", Runtime::describe(failure).c_str());
      Runtime::exit(1);
    }
    Runtime::exit(0);
  });
  Runtime::run();
  return 0;
}
