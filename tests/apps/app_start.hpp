#pragma once
// How the test applications start: their command line read, then the application run the way
// the gateway runs, SIGINT and SIGTERM trapped with the "Stopping" handlers and the application
// built and run in a task, so that a failure while building it or while it runs ends in the
// top-level report.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"

namespace test_apps {

struct Address {
  std::string host = "127.0.0.1";
  std::int32_t port = 8080;
};

// One of an application's own options: a flag stands alone, any other option takes the next
// argument as its value.
struct Option {
  std::string_view name;
  std::function<void(std::string)> take;  // a flag's is given an empty value
  bool flag = false;
};

// Reads "-i HOST", "-p PORT" and the `extra` options. A missing value or an unknown option ends
// the process with status 2, the problem on standard error after the program's name.
inline Address read_arguments(int argc, char** argv, std::string_view program,
                              const std::vector<Option>& extra = {}) {
  const auto usage = [program](std::string_view problem) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(problem.size()), problem.data());
    std::exit(2);
  };
  const auto find = [&extra](std::string_view name) -> const Option* {
    for (const auto& option : extra) {
      if (option.name == name) {
        return &option;
      }
    }
    return nullptr;
  };
  Address address;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const Option* option = find(arg);
    if (option && option->flag) {
      option->take({});
      continue;
    }
    if (i + 1 >= argc) {
      usage("a value is missing");
    }
    std::string value = argv[++i];
    if (arg == "-i") {
      address.host = std::move(value);
    } else if (arg == "-p") {
      address.port = std::stoi(value);
    } else if (option) {
      option->take(std::move(value));
    } else {
      usage("unknown option");
    }
  }
  return address;
}

// `build` returns the application by value; it is built in the task's frame and stays there.
template <class Build>
boost::asio::awaitable<void> serve(Address address, Build build) {
  auto app = build();
  app.set_host(address.host);
  app.set_port(address.port);
  co_await app.run();
}

template <class Build>
[[noreturn]] void run_like_the_gateway(Address address, Build build) {
  Runtime::trap(SIGINT, Runtime::stop_handler);
  Runtime::trap(SIGTERM, Runtime::stop_handler);
  boost::asio::co_spawn(Runtime::context(), serve(std::move(address), std::move(build)),
                        [](std::exception_ptr failure) {
                          if (failure) {
                            Runtime::report_failure(failure);
                          }
                          Runtime::exit(0);
                        });
  Runtime::run();
  Runtime::exit(0);
}

}  // namespace test_apps
