/*
 * Tests how the Weir HTTP controller dispatches on the request method. Each of seven method
 * strings reaches its own action, and the base action closes the response without changing its
 * status, body or headers. Any other string raises MethodNotAllowed and sets an Allow header that
 * lists the seven. A Spy placed after the controller counts calls, and dispatch runs one
 * controller call and reports whether the exception came out and whether the spy ran. PostOnly
 * overrides one action to show that the other methods keep the base behaviour.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/http/context.hpp"
#include "run_co.hpp"
#include "weir/controllers/http.hpp"
#include "weir/exceptions/exceptions.hpp"

namespace {

using testing_support::run_co;

// Stands after the controller: the dispatch must never reach it.
class Spy : public HTTP::Handler {
 public:
  int calls = 0;
  boost::asio::awaitable<void> call(HTTP::Context&) override {
    ++calls;
    co_return;
  }
};

// Serves POST itself; every other method keeps the base action.
class PostOnly : public Weir::Controllers::Http {
 public:
  boost::asio::awaitable<void> post(HTTP::Context& context) override {
    context.response.set_status(201);
    context.response.write("posted");
    co_return;
  }
};

struct Outcome {
  bool raised = false;
  int spy_calls = 0;
};

// The spy lives in this frame, but the controller outlives it, so the controller's next pointer is
// cleared before returning. Otherwise it would point at a destroyed handler.
Outcome dispatch(Weir::Controllers::Http& controller, HTTP::Context& context) {
  Spy spy;
  controller.set_next(&spy);
  Outcome outcome;
  run_co([&]() -> boost::asio::awaitable<void> {
    try {
      co_await controller.call(context);
    } catch (const Weir::Exceptions::MethodNotAllowed&) {
      outcome.raised = true;
    }
  });
  controller.set_next(nullptr);
  outcome.spy_calls = spy.calls;
  return outcome;
}

class BaseAction : public ::testing::TestWithParam<std::string_view> {};

TEST_P(BaseAction, ClosesTheResponseAndWritesNothing) {
  Weir::Controllers::Http controller;
  HTTP::Context context;
  context.request.method = GetParam();
  // A header set before dispatch must still be there afterwards. Closing the response does not
  // clear headers that were already set.
  context.response.headers().set("X-Earlier", "kept");

  const auto outcome = dispatch(controller, context);

  EXPECT_FALSE(outcome.raised);
  EXPECT_EQ(outcome.spy_calls, 0);
  EXPECT_TRUE(context.response.closed());
  // The status stays at 200, the value a fresh context starts with, because the base action never
  // sets one.
  EXPECT_EQ(context.response.status(), 200);
  EXPECT_EQ(context.response.buffered(), "");
  EXPECT_EQ(context.response.headers().get("X-Earlier"), "kept");
  EXPECT_FALSE(context.response.headers().contains("Allow"));
}

INSTANTIATE_TEST_SUITE_P(SevenMethods, BaseAction,
                         ::testing::Values("GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS",
                                           "HEAD"));

class OtherMethod : public ::testing::TestWithParam<std::string_view> {};

TEST_P(OtherMethod, IsNotAllowed) {
  Weir::Controllers::Http controller;
  HTTP::Context context;
  context.request.method = GetParam();

  const auto outcome = dispatch(controller, context);

  EXPECT_TRUE(outcome.raised);
  EXPECT_EQ(outcome.spy_calls, 0);
  // After the exception the response is still open and its body is empty; only the Allow header
  // was added.
  EXPECT_FALSE(context.response.closed());
  EXPECT_EQ(context.response.status(), 200);
  EXPECT_EQ(context.response.buffered(), "");
  EXPECT_EQ(context.response.headers().get("Allow"),
            "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
}

// Compared byte for byte: no case folding, no trimming.
INSTANTIATE_TEST_SUITE_P(Table, OtherMethod,
                         ::testing::Values("get", "Get", "TRACE", "CONNECT", "PROPFIND", "", "GET ",
                                           " GET", "DELETEX"));

TEST(HttpController, OverriddenActionServesItsMethodAndTheOthersKeepTheBase) {
  PostOnly controller;

  HTTP::Context post;
  post.request.method = "POST";
  EXPECT_FALSE(dispatch(controller, post).raised);
  EXPECT_EQ(post.response.status(), 201);
  EXPECT_EQ(post.response.buffered(), "posted");
  // The overriding action did not close the response, whereas GET, which still runs the base
  // action, does.
  EXPECT_FALSE(post.response.closed());

  HTTP::Context get;
  get.request.method = "GET";
  EXPECT_FALSE(dispatch(controller, get).raised);
  EXPECT_TRUE(get.response.closed());
  EXPECT_EQ(get.response.status(), 200);
  EXPECT_EQ(get.response.buffered(), "");
}

}  // namespace
