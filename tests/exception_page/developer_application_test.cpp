/*
 * Runs a Weir application whose only route writes part of a body and then raises, serves it on a
 * free port, and fetches targets with a real HTTP client to check the answer to a failure. In
 * development the failure gets an HTML exception page after whatever the handler had already
 * written, and the markup in its message is escaped. The router's not-found failure carries a
 * backtrace, so its page shows frames and code snippets. In production both failures get a fixed
 * text with their status.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
#include <string>

#include "backtracer/backtracer.hpp"
#include "http_client.hpp"
#include "mini_dom.hpp"
#include "platform/runtime.hpp"
#include "run_co.hpp"
#include "waits.hpp"
#include "weir/application.hpp"
#include "weir/controllers/http.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// GET raises an ordinary failure whose message holds markup.
class Raising : public Weir::Controllers::Http {
 public:
  asio::awaitable<void> get(HTTP::Context& context) override {
    // This text is already written when the failure is raised, so the tests can see that it is
    // kept in front of the error answer.
    context.response.write("partial ");
    throw std::runtime_error("boom <b>here</b>");
    co_return;
  }
};

class RaisingApp : public Weir::Application {
 public:
  // The environment decides whether a failure is answered with the exception page or with the
  // fixed text.
  explicit RaisingApp(std::string environment) : Application(std::move(environment)) {
    http_route("get", "/boom", own(std::make_unique<Raising>()));
  }
};

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Serves the application on a free port, fetches each target with a real client, then stops.
std::vector<Reply> serve_and_fetch(const std::string& environment,
                                   const std::vector<std::string>& targets) {
  RaisingApp app(environment);
  const std::uint16_t port = testing_support::free_port();
  app.set_port(port);
  std::vector<Reply> replies;
  testing_support::run_co([&]() -> asio::awaitable<void> {
    testing_support::Event run_done;
    // The run is spawned rather than awaited, so the fetches below can run beside the server on
    // the same runtime.
    asio::co_spawn(Runtime::context(), app.run(), [&](std::exception_ptr) { run_done.set(); });
    for (const auto& target : targets) {
      // Targets are fetched one at a time with the Host header "dev.test", which shows up in the
      // page's request URL.
      const auto response = co_await testing_support::fetch(port, "GET", target, "dev.test");
      replies.push_back({static_cast<int>(response.result_int()),
                         std::string(response[http::field::content_type]), response.body()});
    }
    // Closing the server ends app.run(). Waiting for run_done keeps the local app alive until the
    // run has finished.
    app.server().close();
    co_await run_done.wait();
  });
  return replies;
}

TEST(DeveloperApplication, RaisingRouteAnswersWithThePage) {
  Backtracer::initialize();
  const auto replies = serve_and_fetch("development", {"/boom?q=%3Ci%3E", "/nowhere"});
  ASSERT_EQ(replies.size(), 2u);

  const Reply& failed = replies[0];
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.content_type, "text/html; charset=UTF-8");
  // What the handler had written stays in front of the page.
  const std::string lead = "partial ";
  ASSERT_EQ(failed.body.substr(0, lead.size()), lead);
  const auto doc = mini_dom::parse(failed.body.substr(lead.size()));
  EXPECT_EQ(doc->by_tag("title").at(0)->text_content(),
            "Error 500 at GET /boom - boom <b>here</b>");
  EXPECT_EQ(doc->by_class("title").at(0)->text_content(), "boom <b>here</b>");
  // The message's <b> stays text, because escaping it means no element is created.
  EXPECT_TRUE(doc->by_tag("b").empty());
  // A plain std::runtime_error carries no backtrace, so the page has no frame toggle.
  EXPECT_EQ(doc->by_id("show-all-frames"), nullptr);  // an ordinary failure has no frames
  const auto details = doc->by_class("conn-details");
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(details[0]->by_tag("summary").at(0)->text_content(), "Params");
  EXPECT_NE(failed.body.find("dev.test/boom"), std::string::npos);

  // The router's not-found failure carries the stack where it was raised.
  const Reply& missing = replies[1];
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content_type, "text/html; charset=UTF-8");
  const auto page = mini_dom::parse(missing.body);
  EXPECT_EQ(page->by_class("title").at(0)->text_content(),
            "The endpoint you have requested was not found on the server.");
  // The not-found page has the frame toggle, and code snippets, because its failure carries a
  // backtrace.
  EXPECT_NE(page->by_id("show-all-frames"), nullptr);
  EXPECT_FALSE(page->by_class("code-snippets-wrapper").empty());
}

TEST(DeveloperApplication, ProductionAnswersWithTheFixedBody) {
  const auto replies = serve_and_fetch("production", {"/boom", "/nowhere"});
  ASSERT_EQ(replies.size(), 2u);
  const std::string text = "An error occured, please try again later.";
  EXPECT_EQ(replies[0].status, 500);
  EXPECT_EQ(replies[0].content_type, "text/html; charset=UTF-8");
  // The partial output is kept in production too, followed by the fixed text.
  EXPECT_EQ(replies[0].body, "partial " + text);
  EXPECT_EQ(replies[1].status, 404);
  EXPECT_EQ(replies[1].content_type, "text/html; charset=UTF-8");
  EXPECT_EQ(replies[1].body, text);
}

}  // namespace
