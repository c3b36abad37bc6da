/*
 * Checks the pipeline handler that sits in front of the WebSocket and HTTP routers. For each
 * request it finds the route that applies: the WebSocket route for an upgrade, the HTTP route
 * otherwise. It runs the pipes named in that route's via list, stores the route's URL parameters
 * on the context, and passes the request on down the chain. Recorders append their names to one
 * shared journal, so each test checks the order of pipes and controllers by comparing that
 * journal. Resolved pipe lists live in a process-wide cache keyed by name list, which SetUp and
 * TearDown empty.
 */
#include "weir/handlers/pipeline.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "platform/http/headers.hpp"
#include "weir/parsers/parameter_box.hpp"

namespace {

using weir_testing::call;
using weir_testing::make_context;
using weir_testing::Recorder;
using weir_testing::RequestSpec;
using weir_testing::upgrade_request;
using Journal = std::vector<std::string>;

// The pipeline handler chained before both routers, as in the application, with a recorder
// for each pipe and controller. The process-wide pipe cache starts empty for every test.
class PipelineHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is process-wide and outlives a fixture, so entries left by an earlier test would
    // change the counts and the stale lists checked here.
    Weir::Handlers::Pipeline::clear_cached_pipes();
    // Pipeline first, then the WebSocket router, then the HTTP router; a request the WebSocket
    // router does not take goes on to the HTTP router.
    pipeline.set_next(&websocket);
    websocket.set_next(&http);
  }
  // Emptied again so no later suite in the same process starts with this suite's entries.
  void TearDown() override { Weir::Handlers::Pipeline::clear_cached_pipes(); }

  // The gateway's arrangement: "/*" for every method through proxy, "/socket/" through socket.
  void gateway_routes() {
    // Each name gets one pipe here; a later add_pipe with the same name would append to that
    // pipeline.
    pipeline.add_pipe("proxy", host_name);
    pipeline.add_pipe("socket", socket_name);
    // TRACE is not in this list, so a TRACE request finds no HTTP route.
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"}) {
      http.add_route(method, "/*", &relay, {"proxy"});
    }
    // The empty method stands for any method, since the WebSocket router builds its key from the
    // path alone.
    websocket.add_route("", "/socket/", &socket, {"socket"});
  }

  // Recorders append their names here in call order; tests compare it with the expected run of
  // pipes and controllers.
  Journal journal;
  Recorder host_name{journal, "HostNamePipe"};
  Recorder socket_name{journal, "SocketNamePipe"};
  Recorder relay{journal, "relay"};
  Recorder socket{journal, "socket"};
  Weir::Routers::Http http;
  Weir::Routers::WebSocket websocket;
  // Declared after both routers, so it is constructed after the routers it is given.
  Weir::Handlers::Pipeline pipeline{http, websocket};
};

TEST_F(PipelineHandler, AnUpgradeRunsOnlyTheWebSocketRoutesPipes) {
  gateway_routes();
  // The request names /socket without the final slash, yet the WebSocket route /socket/ still
  // matches it.
  auto context = make_context(upgrade_request("/socket"));
  call(pipeline, *context);
  EXPECT_EQ(journal, (Journal{"SocketNamePipe", "socket"}));
  EXPECT_EQ(http.cache_size(), 0u);  // the HTTP route of the same path was not looked up
}

TEST_F(PipelineHandler, APlainRequestRunsTheHttpRoutesPipes) {
  gateway_routes();
  // The same path as a plain GET matches the HTTP catch-all instead, so the proxy pipeline runs.
  auto context = make_context({"GET", "/socket"});
  call(pipeline, *context);
  EXPECT_EQ(journal, (Journal{"HostNamePipe", "relay"}));
  ASSERT_TRUE(context->parameters);
  EXPECT_EQ(context->parameters->url(), (Radix::Params{{"", "socket"}}));
}

TEST_F(PipelineHandler, NoRouteRunsNoPipeAndStillPassesTheRequestOn) {
  gateway_routes();
  Recorder last{journal, "next"};
  // With this recorder as the pipeline's next, the unrouted TRACE never reaches the routers.
  pipeline.set_next(&last);
  auto context = make_context({"TRACE", "/a"});
  call(pipeline, *context);
  EXPECT_EQ(journal, Journal{"next"});
  // With no route there are no parameters to store, so the field stays unset.
  EXPECT_FALSE(context->parameters);
}

TEST_F(PipelineHandler, AnEmptyViaStillStoresParametersAndPassesOn) {
  // No via list, so no pipes run, but the route's parameters are still stored before passing on.
  http.add_route("GET", "/u/:id", &relay);
  auto context = make_context({"GET", "/u/5"});
  call(pipeline, *context);
  EXPECT_EQ(journal, Journal{"relay"});
  ASSERT_TRUE(context->parameters);
  EXPECT_EQ(context->parameters->url(), (Radix::Params{{"id", "5"}}));
}

TEST_F(PipelineHandler, StoredParametersReplaceAnyThatWereSet) {
  http.add_route("GET", "/u/:id", &relay);
  websocket.add_route("", "/rooms/:room", &socket);
  for (const auto& [spec, name, value] :
       std::vector<std::tuple<RequestSpec, std::string, std::string>>{
           {{"GET", "/u/5"}, "id", "5"}, {upgrade_request("/rooms/r1"), "room", "r1"}}) {
    auto context = make_context(spec);
    const auto before =
        std::make_shared<const Weir::Parsers::ParameterBox>(context->request, Radix::Params{});
    // Preset parameters, which the pipeline replaces whether the route is an HTTP or a WebSocket
    // one.
    context->parameters = before;
    call(pipeline, *context);
    ASSERT_TRUE(context->parameters);
    // Compares pointers: a new box was stored, and the preset one was not kept.
    EXPECT_NE(context->parameters, before);
    EXPECT_EQ(context->parameters->url(), (Radix::Params{{name, value}}));
  }
}

TEST_F(PipelineHandler, PipelinesRunInViaOrderAndEachPipelineInAddOrder) {
  Recorder a1{journal, "a1"}, a2{journal, "a2"}, b1{journal, "b1"};
  // b is added between the two pipes of a, yet a still runs a1 then a2, because each name keeps
  // its own list.
  pipeline.add_pipe("a", a1);
  pipeline.add_pipe("b", b1);
  pipeline.add_pipe("a", a2);
  http.add_route("GET", "/ab", &relay, {"a", "b"});
  http.add_route("GET", "/ba", &relay, {"b", "a"});
  http.add_route("GET", "/aa", &relay, {"a", "a"});
  for (const char* path : {"/ab", "/ba", "/aa"}) {
    auto context = make_context({"GET", path});
    call(pipeline, *context);
  }
  // /ab runs a1 a2 b1, /ba runs b1 a1 a2, and /aa runs the a pipeline twice; repeated names are
  // not merged.
  EXPECT_EQ(journal, (Journal{"a1", "a2", "b1", "relay", "b1", "a1", "a2", "relay", "a1", "a2",
                              "a1", "a2", "relay"}));
}

TEST_F(PipelineHandler, AddPipeLinksThePipesButTheRunCallsEachItself) {
  Recorder a{journal, "A"}, b{journal, "B"};
  pipeline.add_pipe("p", a);
  // A lone pipe has no next.
  EXPECT_EQ(a.next(), nullptr);
  pipeline.add_pipe("p", b);
  EXPECT_EQ(a.next(), &b);
  EXPECT_EQ(b.next(), nullptr);
  http.add_route("GET", "/", &relay, {"p"});
  auto context = make_context({"GET", "/"});
  call(pipeline, *context);
  // Though A is linked to B, each appears once in the journal, so the pipeline's run is the only
  // caller of B here.
  EXPECT_EQ(journal, (Journal{"A", "B", "relay"}));
}

TEST_F(PipelineHandler, APipeThatClosesTheResponseDoesNotStopTheRun) {
  Recorder closer{journal, "closer", [](HTTP::Context& c) { c.response.close(); }};
  Recorder after{journal, "after"};
  pipeline.add_pipe("p", closer);
  pipeline.add_pipe("p", after);
  http.add_route("GET", "/", &relay, {"p"});
  auto context = make_context({"GET", "/"});
  // The second pipe still runs after the first one closes the response; only the controller is
  // skipped.
  call(pipeline, *context);
  // The HTTP router leaves a closed response alone.
  EXPECT_EQ(journal, (Journal{"closer", "after"}));
}

TEST_F(PipelineHandler, AFailingPipeEndsTheRun) {
  Recorder failing{journal, "failing", [](HTTP::Context&) { throw std::runtime_error("no"); }};
  Recorder after{journal, "after"};
  pipeline.add_pipe("p", failing);
  pipeline.add_pipe("p", after);
  http.add_route("GET", "/", &relay, {"p"});
  auto context = make_context({"GET", "/"});
  // The pipe's exception propagates out of call unchanged.
  EXPECT_THROW(call(pipeline, *context), std::runtime_error);
  // Neither the pipe after the failing one nor the controller ran.
  EXPECT_EQ(journal, Journal{"failing"});
}

TEST_F(PipelineHandler, AnUndeclaredPipelineFailsEveryRequestAndIsNeverCached) {
  pipeline.add_pipe("proxy", host_name);
  // The proxy pipeline exists but missing does not.
  http.add_route("GET", "/", &relay, {"proxy", "missing"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto context = make_context({"GET", "/"});
    EXPECT_THROW(call(pipeline, *context), HTTP::KeyError) << "attempt " << attempt;
  }
  // host_name never ran, so every name in the list is resolved before any pipe runs.
  EXPECT_TRUE(journal.empty());
  // The failed lookup leaves nothing in the cache, so the second attempt fails the same way as the
  // first.
  EXPECT_TRUE(Weir::Handlers::Pipeline::cached_pipes().empty());
}

TEST_F(PipelineHandler, EqualViaListsShareOneCacheEntryThatLaterPipesDoNotReach) {
  pipeline.add_pipe("proxy", host_name);
  http.add_route("GET", "/a", &relay, {"proxy"});
  http.add_route("POST", "/b", &relay, {"proxy"});
  auto first = make_context({"GET", "/a"});
  call(pipeline, *first);
  auto second = make_context({"POST", "/b"});
  call(pipeline, *second);
  // GET /a and POST /b share one entry because their via lists are equal.
  EXPECT_EQ(Weir::Handlers::Pipeline::cached_pipes().size(), 1u);

  Recorder late{journal, "late"};
  // Added after the list for {"proxy"} was cached, so the cached list does not include it.
  pipeline.add_pipe("proxy", late);
  auto third = make_context({"GET", "/a"});
  call(pipeline, *third);
  // late never appears: the third request reuses the list cached before the add.
  EXPECT_EQ(journal,
            (Journal{"HostNamePipe", "relay", "HostNamePipe", "relay", "HostNamePipe", "relay"}));
}

TEST_F(PipelineHandler, GetConcatenatesAndCachesPerNameList) {
  Recorder a{journal, "A"}, b{journal, "B"};
  pipeline.add_pipe("a", a);
  pipeline.add_pipe("b", b);
  // get returns a shared pointer to the pipes of every named pipeline, concatenated in list order.
  const auto ab = pipeline.get({"a", "b"});
  EXPECT_EQ(*ab, (Weir::Handlers::Pipeline::Pipes{&a, &b}));
  // The same list gives back the same pointer, served from the cache.
  EXPECT_EQ(pipeline.get({"a", "b"}), ab);
  // Order is part of the key: {b, a} is a separate entry with its pipes reversed.
  EXPECT_EQ(*pipeline.get({"b", "a"}), (Weir::Handlers::Pipeline::Pipes{&b, &a}));
  EXPECT_TRUE(pipeline.get({})->empty());
  // The three entries are {a, b}, {b, a} and the empty list.
  EXPECT_EQ(Weir::Handlers::Pipeline::cached_pipes().size(), 3u);
}

}  // namespace
