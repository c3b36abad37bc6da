/*
 * Tests of Weir::Application, built through Scripted, which runs a script of declarations inside
 * its constructor the way a subclass body would. Declaration tests read the result back by walking
 * both routers' radix trees into sorted Registered records. Other tests check the default handler
 * chain, backtrace capture by environment, pipeline definitions, duplicate route keys and where
 * server() puts the extra handler. The run tests capture stdout for log lines and drive the loops
 * through run_co: in "test" run logs and returns, and in "production" a real client sends requests
 * until the server is closed.
 */
#include "weir/application.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "http_client.hpp"
#include "log_lines.hpp"
#include "platform/backtrace.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "radix/tree.hpp"
#include "run_co.hpp"
#include "stdout_capture.hpp"
#include "waits.hpp"
#include "weir/controllers/http.hpp"
#include "weir/controllers/websocket.hpp"
#include "weir/exceptions/exceptions.hpp"
#include "weir/handlers/log.hpp"

namespace {

using testing_support::run_co;
using testing_support::StdoutCapture;

// An application whose constructor runs a script of declarations, as a subclass would.
class Scripted : public Weir::Application {
 public:
  using Script = std::function<void(Scripted&)>;

  // The base is built first, then the members, then the body, so controller_ and socket_ already
  // exist when the script registers routes with them.
  explicit Scripted(const Script& script, std::string environment = "development",
                    bool extra_handler_enabled = false)
      : Application(std::move(environment), extra_handler_enabled) {
    script(*this);
  }

  using Application::define_pipeline;
  using Application::http_route;
  using Application::own;
  using Application::set_extra_handler;
  using Application::use_pipeline;
  using Application::websocket_route;
  using Application::with_prefix;

  // Scripts pass these members as route targets; they live exactly as long as the application that
  // holds the routes.
  Weir::Controllers::Http& controller() { return controller_; }
  Weir::Controllers::WebSocket& socket() { return socket_; }

 private:
  Weir::Controllers::Http controller_;
  Weir::Controllers::WebSocket socket_;
};

// Pipes are only compared by identity here.
class Pipe : public HTTP::Handler {
 public:
  boost::asio::awaitable<void> call(HTTP::Context&) override { co_return; }
};

// One route as found in a router tree, with the pipeline names it was declared under in via.
struct Registered {
  std::string router;  // "http" or "ws"
  std::string method;
  std::string path;
  std::vector<std::string> via;

  friend bool operator==(const Registered&, const Registered&) = default;
  // Orders by router, path and method only, so sorting groups keys. Equality still compares via
  // too, so a route with the right key but wrong names fails the comparison.
  friend bool operator<(const Registered& a, const Registered& b) {
    return std::tie(a.router, a.path, a.method) < std::tie(b.router, b.path, b.method);
  }
  // Lets gtest print a mismatch readably; each pipeline name is followed by ";".
  friend std::ostream& operator<<(std::ostream& out, const Registered& r) {
    out << r.router << " '" << r.method << "' '" << r.path << "' via [";
    for (const auto& name : r.via) {
      out << name << ";";
    }
    return out << "]";
  }
};

// Depth-first walk. A node with a payload is a registered route; nodes without one are only shared
// prefixes. The order follows the tree, which is why registered() sorts afterwards.
void collect(const Radix::Node<Weir::Routers::Route>& node, const std::string& router,
             std::vector<Registered>& out) {
  if (node.payload()) {
    const auto& route = *node.payload();
    out.push_back({router, route.method, route.path, route.via});
  }
  for (const auto& child : node.children()) {
    collect(child, router, out);
  }
}

// Every route in both routers, sorted.
std::vector<Registered> registered(Weir::Application& app) {
  std::vector<Registered> out;
  collect(app.http_router().routes().root(), "http", out);
  collect(app.websocket_router().routes().root(), "ws", out);
  std::sort(out.begin(), out.end());
  return out;
}

// The name labels the test and its printout. The script runs in the Scripted constructor, and
// expected may be listed in any order.
struct DeclarationCase {
  const char* name;
  Scripted::Script script;
  std::vector<Registered> expected;
};

void PrintTo(const DeclarationCase& c, std::ostream* out) { *out << c.name; }

class Declarations : public ::testing::TestWithParam<DeclarationCase> {};

TEST_P(Declarations, RegisterTheseRoutes) {
  const auto& c = GetParam();
  Scripted app(c.script);
  auto expected = c.expected;
  // Sorting with the same key ordering as registered() makes the table order irrelevant.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(registered(app), expected);
  // Every block has ended: nothing is left open.
  EXPECT_TRUE(app.prefixes().empty());
}

using S = Scripted;

// Prefixes join as plain strings, methods are upper-cased, and WebSocket routes carry an empty
// method. Each route's via records the pipeline names active when it was declared.
INSTANTIATE_TEST_SUITE_P(
    Table, Declarations,
    ::testing::Values(
        DeclarationCase{"nothing", [](S&) {}, {}},
        DeclarationCase{"socket_prefix_and_slash_path",
                        [](S& a) {
                          // "/socket" joined with "/" gives "/socket/"; the trailing slash is kept
                          // in the key.
                          a.with_prefix("/socket", [&] {
                            a.use_pipeline("socket");
                            a.websocket_route("/", a.socket());
                          });
                        },
                        {{"ws", "", "/socket/", {"socket"}}}},
        DeclarationCase{"slash_prefix_adds_nothing",
                        [](S& a) {
                          a.with_prefix("/", [&] {
                            a.use_pipeline("proxy");
                            a.http_route("get", "/*", a.controller());
                          });
                        },
                        {{"http", "GET", "/*", {"proxy"}}}},
        DeclarationCase{"nested_prefixes_concatenate",
                        [](S& a) {
                          a.with_prefix("/a", [&] {
                            a.with_prefix("/b", [&] { a.http_route("get", "/c", a.controller()); });
                          });
                        },
                        {{"http", "GET", "/a/b/c", {}}}},
        DeclarationCase{"no_slash_is_added",
                        [](S& a) {
                          // "/api" joined with "users" gives "/apiusers", with no separator
                          // inserted.
                          a.with_prefix("/api",
                                        [&] { a.http_route("get", "users", a.controller()); });
                        },
                        {{"http", "GET", "/apiusers", {}}}},
        DeclarationCase{"method_identifiers_in_upper_case",
                        [](S& a) {
                          // "all" is registered as its own key, "ALL", not expanded into the other
                          // methods.
                          for (const char* m : {"get", "post", "put", "delete", "patch", "head",
                                                "options", "all"}) {
                            a.http_route(m, "/m", a.controller());
                          }
                        },
                        {{"http", "GET", "/m", {}},
                         {"http", "POST", "/m", {}},
                         {"http", "PUT", "/m", {}},
                         {"http", "DELETE", "/m", {}},
                         {"http", "PATCH", "/m", {}},
                         {"http", "HEAD", "/m", {}},
                         {"http", "OPTIONS", "/m", {}},
                         {"http", "ALL", "/m", {}}}},
        DeclarationCase{"top_level_block_drops_its_name",
                        [](S& a) {
                          // Names given inside a top-level block end with it, so "/2" has no via.
                          a.with_prefix("/x", [&] {
                            a.use_pipeline("p");
                            a.http_route("get", "/1", a.controller());
                          });
                          a.http_route("get", "/2", a.controller());
                        },
                        {{"http", "GET", "/x/1", {"p"}}, {"http", "GET", "/2", {}}}},
        DeclarationCase{"inner_name_dropped_outer_kept",
                        [](S& a) {
                          // Leaving the inner block drops "inner" but keeps "outer", which ends
                          // only with the top-level block.
                          a.with_prefix("/o", [&] {
                            a.use_pipeline("outer");
                            a.with_prefix("/i", [&] {
                              a.use_pipeline("inner");
                              a.http_route("get", "/1", a.controller());
                            });
                            a.http_route("get", "/2", a.controller());
                          });
                          a.http_route("get", "/3", a.controller());
                        },
                        {{"http", "GET", "/o/i/1", {"outer", "inner"}},
                         {"http", "GET", "/o/2", {"outer"}},
                         {"http", "GET", "/3", {}}}},
        DeclarationCase{"two_names_in_nested_block_pop_one",
                        [](S& a) {
                          // Leaving the nested block drops only the latest name: "/o/2" still has
                          // "a".
                          a.with_prefix("/o", [&] {
                            a.with_prefix("/i", [&] {
                              a.use_pipeline("a");
                              a.use_pipeline("b");
                              a.http_route("get", "/1", a.controller());
                            });
                            a.http_route("get", "/2", a.controller());
                          });
                          a.http_route("get", "/3", a.controller());
                        },
                        {{"http", "GET", "/o/i/1", {"a", "b"}},
                         {"http", "GET", "/o/2", {"a"}},
                         {"http", "GET", "/3", {}}}},
        DeclarationCase{"two_names_in_top_level_block_both_gone",
                        [](S& a) {
                          // Leaving a top-level block drops every name, however many were given
                          // inside it.
                          a.with_prefix("/t", [&] {
                            a.use_pipeline("a");
                            a.use_pipeline("b");
                            a.http_route("get", "/1", a.controller());
                          });
                          a.http_route("get", "/2", a.controller());
                        },
                        {{"http", "GET", "/t/1", {"a", "b"}}, {"http", "GET", "/2", {}}}},
        DeclarationCase{"name_outside_blocks_lasts_to_next_top_level_end",
                        [](S& a) {
                          // "g" given outside any block covers "/b/2" too and ends when the "/b"
                          // block, itself top-level, ends.
                          a.use_pipeline("g");
                          a.http_route("get", "/1", a.controller());
                          a.with_prefix("/b", [&] { a.http_route("get", "/2", a.controller()); });
                          a.http_route("get", "/3", a.controller());
                        },
                        {{"http", "GET", "/1", {"g"}},
                         {"http", "GET", "/b/2", {"g"}},
                         {"http", "GET", "/3", {}}}},
        DeclarationCase{"route_keeps_the_names_of_its_moment",
                        [](S& a) {
                          // via is taken at declaration: "/1" keeps {"a"} though "b" is added
                          // later.
                          a.use_pipeline("a");
                          a.http_route("get", "/1", a.controller());
                          a.use_pipeline("b");
                          a.http_route("get", "/2", a.controller());
                        },
                        {{"http", "GET", "/1", {"a"}}, {"http", "GET", "/2", {"a", "b"}}}},
        DeclarationCase{"slash_block_inside_prefix_keeps_outer_state",
                        [](S& a) {
                          // The "/" block is nested, so leaving it drops "p" and "/y" has none.
                          a.with_prefix("/api", [&] {
                            a.with_prefix("/", [&] {
                              a.use_pipeline("p");
                              a.http_route("get", "/x", a.controller());
                            });
                            a.http_route("get", "/y", a.controller());
                          });
                        },
                        {{"http", "GET", "/api/x", {"p"}}, {"http", "GET", "/api/y", {}}}},
        DeclarationCase{
            "gateway_assembly",
            [](S& a) {
              a.with_prefix("/", [&] {
                a.use_pipeline("proxy");
                for (const char* m : {"get", "post", "put", "delete", "patch", "head", "options"}) {
                  // The fourth argument is an action; the registered route looks the same as one
                  // without it.
                  a.http_route(m, "/*", a.controller(),
                               [](HTTP::Context&) -> boost::asio::awaitable<void> { co_return; });
                }
              });
              a.with_prefix("/socket", [&] {
                a.use_pipeline("socket");
                a.websocket_route("/", a.socket());
              });
            },
            {{"http", "GET", "/*", {"proxy"}},
             {"http", "POST", "/*", {"proxy"}},
             {"http", "PUT", "/*", {"proxy"}},
             {"http", "DELETE", "/*", {"proxy"}},
             {"http", "PATCH", "/*", {"proxy"}},
             {"http", "HEAD", "/*", {"proxy"}},
             {"http", "OPTIONS", "/*", {"proxy"}},
             {"ws", "", "/socket/", {"socket"}}}}),
    [](const auto& test) { return std::string(test.param.name); });

// The default chain runs exception handler, pipeline handler, WebSocket router, then HTTP router,
// with no extra handler.
TEST(Application, StartsWithTheFourHandlerChainAndDefaults) {
  Scripted app([](S&) {});
  EXPECT_EQ(app.environment(), "development");
  EXPECT_FALSE(app.extra_handler_enabled());
  EXPECT_EQ(app.extra_handler(), nullptr);
  const std::vector<HTTP::Handler*> chain{&app.exception_handler(), &app.pipeline_handler(),
                                          &app.websocket_router(), &app.http_router()};
  EXPECT_EQ(app.chain(), chain);
  EXPECT_EQ(app.exception_handler().environment(), "development");
  EXPECT_TRUE(app.pipeline_names().empty());
  EXPECT_FALSE(app.current_pipeline().has_value());
  EXPECT_EQ(app.host(), "127.0.0.1");
  EXPECT_EQ(app.port(), 8080);

  // The environment given to the application reaches its exception handler.
  Scripted production([](S&) {}, "production");
  EXPECT_EQ(production.exception_handler().environment(), "production");
}

// Throws and catches in one frame and reports whether the failure captured a backtrace.
bool not_found_carries_a_stack() {
  try {
    throw Weir::Exceptions::NotFound();
  } catch (const Weir::Exceptions::NotFound& failure) {
    return failure.has_backtrace();
  }
}

// Failures take their stack outside "production" without the program asking for it; in
// "production" they take none.
TEST(Application, InstallsTheBacktraceCaptureOnlyOutsideProduction) {
  // Called with nulls first, so what follows reflects what each application's constructor installs
  // rather than what earlier tests left.
  Runtime::Backtrace::install(nullptr, nullptr);
  {
    // Scoped so the production application is gone before the development one is built.
    Scripted production([](Scripted&) {}, "production");
    EXPECT_FALSE(not_found_carries_a_stack());
  }
  Scripted development([](Scripted&) {}, "development");
  EXPECT_TRUE(not_found_carries_a_stack());
}

// Defining "p" a second time appends c after a and b instead of replacing them.
TEST(Application, DefinePipelineAppendsPipesInOrder) {
  Pipe a, b, c;
  Scripted app([&](S& s) {
    s.define_pipeline("p", {&a, &b});
    s.define_pipeline("q", {&c});
    s.define_pipeline("p", {&c});
  });
  const auto& pipelines = app.pipeline_handler().pipelines();
  EXPECT_EQ(pipelines.at("p"), (std::vector<HTTP::Handler*>{&a, &b, &c}));
  EXPECT_EQ(pipelines.at("q"), (std::vector<HTTP::Handler*>{&c}));
}

// The block clears the name list when it ends, but current_pipeline keeps the last name given,
// "b".
TEST(Application, CurrentPipelineIsTheLatestNameGiven) {
  Scripted app([](S& s) {
    s.with_prefix("/x", [&] {
      s.use_pipeline("a");
      s.use_pipeline("b");
    });
  });
  EXPECT_TRUE(app.pipeline_names().empty());
  EXPECT_EQ(app.current_pipeline(), "b");
}

// "/" joined with "/x" gives "/x" again, a duplicate key. In the second script ":id" and ":name"
// sit at the same position, which raises SharedKeyError, while the static "/u/x" beside ":id" does
// not.
TEST(Application, TakenRouteKeyFailsTheDeclaration) {
  EXPECT_THROW(Scripted([](S& s) {
                 s.http_route("get", "/x", s.controller());
                 s.with_prefix("/", [&] { s.http_route("get", "/x", s.controller()); });
               }),
               Radix::DuplicateError);
  EXPECT_THROW(Scripted([](S& s) {
                 s.http_route("get", "/u/x", s.controller());
                 s.http_route("get", "/u/:id", s.controller());
                 s.http_route("get", "/u/:name", s.controller());
               }),
               Radix::SharedKeyError);
}

// With the flag set and a handler given, server() makes the chain five long, linking exception
// handler to extra handler to pipeline handler. The HTTP router stays last, with no next.
TEST(Application, ServerPutsTheExtraHandlerRightAfterTheExceptionHandler) {
  Scripted app([](S& s) { s.set_extra_handler(std::make_unique<Weir::Handlers::Log>()); },
               "development", true);
  HTTP::Server& server = app.server();
  ASSERT_EQ(app.chain().size(), 5u);
  EXPECT_EQ(app.chain()[1], app.extra_handler());
  EXPECT_EQ(app.exception_handler().next(), app.extra_handler());
  EXPECT_EQ(app.extra_handler()->next(), &app.pipeline_handler());
  EXPECT_EQ(app.http_router().next(), nullptr);
  // A second call gives the same server and does not insert the handler again.
  EXPECT_EQ(&app.server(), &server);
  EXPECT_EQ(app.chain().size(), 5u);
}

// The handler alone does nothing without the flag. The flag without a handler makes server() throw
// logic_error.
TEST(Application, ExtraHandlerIsOnlyUsedWhenEnabled) {
  Scripted disabled([](S& s) { s.set_extra_handler(std::make_unique<Weir::Handlers::Log>()); });
  disabled.server();
  EXPECT_EQ(disabled.chain().size(), 4u);
  EXPECT_EQ(disabled.exception_handler().next(), &disabled.pipeline_handler());

  Scripted missing([](S&) {}, "development", true);
  EXPECT_THROW(missing.server(), std::logic_error);
}

// host goes to set_host, level to the capture, and expected holds the log messages read back.
struct RunCase {
  const char* name;
  std::string host;
  Log::Severity level;
  std::vector<std::string> expected;
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class TestEnvironmentRun : public ::testing::TestWithParam<RunCase> {};

// In "test", run binds, logs the configured address and returns without serving.
TEST_P(TestEnvironmentRun, LogsTheConfiguredAddressAndReturns) {
  const auto& c = GetParam();
  Scripted app([](S&) {}, "test");
  app.set_host(c.host);
  // Port 0 is logged as ":0": the line shows the configured port, not one the system picked.
  app.set_port(0);

  // The capture sets the log level, so "above_info_no_line" sees no Info line at Warn.
  StdoutCapture capture(c.level);
  run_co([&]() -> boost::asio::awaitable<void> { co_await app.run(); });
  EXPECT_EQ(testing_support::log_messages(capture.text()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TestEnvironmentRun,
    ::testing::Values(
        RunCase{"ipv4", "127.0.0.1", Log::Severity::Info, {"Listening at http://127.0.0.1:0"}},
        RunCase{"ipv6_without_brackets", "::1", Log::Severity::Info, {"Listening at http://::1:0"}},
        RunCase{"name_as_configured",
                "localhost",
                Log::Severity::Info,
                {"Listening at http://localhost:0"}},
        RunCase{"above_info_no_line", "127.0.0.1", Log::Severity::Warn, {}}),
    [](const auto& test) { return std::string(test.param.name); });

// The trap's handler sets this after the test body; it is set once and stays set.
testing_support::Event sigint_seen;  // the trap outlives the test: not a local
// True only from the trap's installation until run_co returns.
bool exit_forbidden = false;

TEST(Application, TestEnvironmentKeepsTheSigintProcedureInstalledBefore) {
  // If run had replaced the procedure, the process would end with status 0 and pass silently.
  Runtime::at_exit([] {
    // An exit while exit_forbidden holds reports on stderr and ends with status 1, so the test
    // cannot pass by the process quitting.
    if (exit_forbidden) {
      std::fputs("SIGINT ended the process: the framework's procedure was installed\n", stderr);
      std::_Exit(1);
    }
  });
  Runtime::trap(SIGINT, [](int) { sigint_seen.set(); });
  exit_forbidden = true;

  Scripted app([](S&) {}, "test");
  app.set_port(0);
  // In "test" run returns first. The raised SIGINT must then reach the earlier trap, and if it
  // never does, run_co's limit fails the test.
  run_co([&]() -> boost::asio::awaitable<void> {
    co_await app.run();
    std::raise(SIGINT);
    co_await sigint_seen.wait();
  });
  // Cleared before the test ends, so a later normal exit is not reported.
  exit_forbidden = false;
  EXPECT_TRUE(sigint_seen.is_set());
}

// free_port finds a free port and holder takes it with a listening socket, so the application's
// bind on it fails.
TEST(Application, TakenPortFailsRunWithTheBindTextBeforeAnyLine) {
  const std::uint16_t port = testing_support::free_port();
  boost::asio::ip::tcp::acceptor holder(Runtime::context(),
                                        {boost::asio::ip::make_address("127.0.0.1"), port});
  holder.listen();

  Scripted app([](S&) {}, "test");
  app.set_port(port);
  StdoutCapture capture;
  std::string failure;
  // The catch inside the body keeps run_co from rethrowing. If run does not throw, failure stays
  // empty and the comparison below fails.
  run_co([&]() -> boost::asio::awaitable<void> {
    try {
      co_await app.run();
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  });
  EXPECT_EQ(failure, "Could not bind to '127.0.0.1:" + std::to_string(port) + "': Address in use");
  // Nothing is logged, since the bind failure comes before the "Listening at" line.
  EXPECT_EQ(testing_support::log_messages(capture.text()), std::vector<std::string>{});
}

// Serves GET with a body of its own; the other methods keep the base actions.
class Hello : public Weir::Controllers::Http {
 public:
  // Counts calls to get, so the /override route can show its action replaced get.
  int gets = 0;
  boost::asio::awaitable<void> get(HTTP::Context& context) override {
    ++gets;
    context.response.write("hello");
    co_return;
  }
};

// A production application with the request-log handler as its extra handler, served on a
// real socket and driven by a real client.
class Served : public Weir::Application {
 public:
  // Production with the extra handler enabled. own() keeps each controller alive and returns a
  // reference the routes use.
  Served() : Application("production", true) {
    set_extra_handler(std::make_unique<Weir::Handlers::Log>());
    Hello& hello = own(std::make_unique<Hello>());
    Weir::Controllers::Http& plain = own(std::make_unique<Weir::Controllers::Http>());
    overridden_ = &own(std::make_unique<Hello>());
    http_route("get", "/hello", hello);
    // Under "all" the base controller answers PUT with an empty 200. TRACE gets a 405 whose Allow
    // header lists the methods.
    http_route("all", "/any", plain);
    http_route("get", "/override", *overridden_,
               [](HTTP::Context& context) -> boost::asio::awaitable<void> {
                 context.response.write("from the action");
                 co_return;
               });
  }
  Hello* overridden_;
};

TEST(Application, ServesUntilTheAcceptTasksEndWithTheLogHandlerAsExtra) {
  Served app;
  const std::uint16_t port = testing_support::free_port();
  app.set_port(port);

  StdoutCapture capture;
  std::exception_ptr run_failure;
  std::vector<std::tuple<int, std::string, std::string>> replies;
  run_co([&]() -> boost::asio::awaitable<void> {
    testing_support::Event run_done;
    // run is spawned, not awaited, because it serves until the server is closed. The handler
    // records any failure and sets run_done.
    boost::asio::co_spawn(Runtime::context(), app.run(), [&](std::exception_ptr e) {
      run_failure = e;
      run_done.set();
    });
    // Requests go one after another, each on a fresh connection that fetch closes.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/hello?x=1"},
                                                          {"GET", "/nowhere"},
                                                          {"TRACE", "/any"},
                                                          {"PUT", "/any"},
                                                          {"GET", "/override"}}) {
      auto reply = co_await testing_support::fetch(port, method, target);
      std::string allow(reply[boost::beast::http::field::allow]);
      replies.emplace_back(reply.result_int(), reply.body(), allow);
    }
    // run is still serving after every reply has arrived.
    EXPECT_FALSE(run_done.is_set());
    // Closing the server ends the accept tasks, so run returns and its handler sets run_done.
    app.server().close();
    co_await run_done.wait();
  });
  EXPECT_FALSE(run_failure);
  // The 404 and the 405 both get this production error body.
  const std::string error_body = "An error occured, please try again later.";
  const decltype(replies) expected{
      {200, "hello", ""},
      {404, error_body, ""},
      {405, error_body, "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD"},
      {200, "", ""},
      {200, "from the action", ""},
  };
  EXPECT_EQ(replies, expected);
  // Zero calls shows the route's action replaced the controller's get.
  EXPECT_EQ(app.overridden_->gets, 0);

  // Failed requests pass the log handler without an entry.
  const auto lines = testing_support::log_messages(capture.text());
  // The elapsed time differs on every run, so it is cut off before comparing.
  std::vector<std::string> logged;
  for (const auto& line : lines) {
    logged.push_back(testing_support::without_elapsed(line));
  }
  // The query string stays in the logged target, and only the three successful requests appear
  // after the listening line.
  const std::vector<std::string> expected_log{
      "Listening at http://127.0.0.1:" + std::to_string(port), "200 GET /hello?x=1", "200 PUT /any",
      "200 GET /override"};
  EXPECT_EQ(logged, expected_log);
}

}  // namespace
