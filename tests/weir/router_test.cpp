/*
 * Checks the HTTP and WebSocket routers. The tests cover how each router forms radix-tree keys
 * from method and path and caches found lookups up to CACHE_LIMIT entries. They also cover the
 * fallback to ALL routes, calling a route's action in place of its handler, storing URL parameters
 * only when none are set, and deciding whether a request is a WebSocket upgrade. The fixture
 * chains the WebSocket router in front of the HTTP router, so any request the WebSocket router
 * does not take goes on to the HTTP routes. Recorders write their names into a journal that the
 * tests compare.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "radix/tree.hpp"
#include "weir/exceptions/exceptions.hpp"
#include "weir/parsers/parameter_box.hpp"
#include "weir/routers/http.hpp"
#include "weir/routers/websocket.hpp"

namespace {

using weir_testing::call;
using weir_testing::make_context;
using weir_testing::Recorder;
using weir_testing::RequestSpec;
using weir_testing::upgrade_request;

// The methods that get catch-all routes; lower-case get and TRACE are outside this list, which the
// NotFound test relies on.
const std::vector<std::string> METHODS = {"GET",   "POST", "PUT",    "DELETE",
                                          "PATCH", "HEAD", "OPTIONS"};

// The two routers chained as in the application: WebSocket router, then HTTP router.
class Routers : public ::testing::Test {
 protected:
  // WebSocket router first, so a request it does not take falls through to the HTTP router.
  void SetUp() override { websocket.set_next(&http); }

  void add_proxy_routes() {
    for (const auto& method : METHODS) {
      http.add_route(method, "/*", &relay);
    }
  }

  std::vector<std::string> journal;
  Recorder relay{journal, "relay"};
  Recorder socket{journal, "socket"};
  Weir::Routers::Http http;
  Weir::Routers::WebSocket websocket;
};

TEST_F(Routers, KeysJoinMethodAndPathOrPrefixThePath) {
  EXPECT_EQ(http.radix_path("GET", "/*"), "/GET/*");
  // The method's case is kept, so get and GET make different keys.
  EXPECT_EQ(http.radix_path("get", "/a/b"), "/get/a/b");
  EXPECT_EQ(websocket.radix_path("GET", "/socket/"), "/ws/socket/");
  // The WebSocket key ignores the method and puts /ws before the path.
  EXPECT_EQ(websocket.radix_path("", "/socket/"), "/ws/socket/");
}

TEST_F(Routers, FoundLookupsAreCachedAndServedFromTheCache) {
  add_proxy_routes();
  const auto first = http.find_route("GET", "/a/b");
  ASSERT_TRUE(first->found());
  EXPECT_EQ(first->payload().method, "GET");
  EXPECT_EQ(first->payload().path, "/*");
  EXPECT_TRUE(http.cached("/GET/a/b"));

  const auto root = http.find_route("GET", "/");
  ASSERT_TRUE(root->found());
  EXPECT_TRUE(http.cached("/GET/"));
  // Two request paths found the same route yet fill two entries.
  EXPECT_EQ(http.cache_size(), 2u);

  // The same result object, not a new walk.
  EXPECT_EQ(http.find_route("GET", "/a/b"), first);
  EXPECT_EQ(http.cache_size(), 2u);
}

TEST_F(Routers, UnknownMethodsRaiseNotFoundAndCacheNothing) {
  add_proxy_routes();
  // Methods match case-sensitively, so get misses the GET routes, and TRACE has none.
  for (const char* method : {"get", "TRACE"}) {
    auto context = make_context({method, "/a"});
    EXPECT_THROW(call(http, *context), Weir::Exceptions::NotFound) << method;
  }
  // Misses are not cached.
  EXPECT_EQ(http.cache_size(), 0u);
  EXPECT_TRUE(journal.empty());
}

TEST_F(Routers, TheCacheIsEmptiedWholeWhenAFoundKeyMeetsItFull) {
  http.add_route("GET", "/*", &relay);
  // Each distinct path is a new found key, so the loop fills the cache to its limit; the count
  // below shows the limit is 1024.
  for (std::size_t i = 0; i < Weir::Routers::Base::CACHE_LIMIT; ++i) {
    ASSERT_TRUE(http.find_route("GET", "/" + std::to_string(i))->found());
  }
  EXPECT_EQ(http.cache_size(), 1024u);

  // Misses and repeated keys leave a full cache as it is.
  EXPECT_FALSE(http.find_route("POST", "/x")->found());
  EXPECT_TRUE(http.find_route("GET", "/7")->found());
  EXPECT_EQ(http.cache_size(), 1024u);

  // A new found key meets the full cache, so the whole cache is emptied and then holds only this
  // key.
  EXPECT_TRUE(http.find_route("GET", "/new")->found());
  EXPECT_EQ(http.cache_size(), 1u);
  EXPECT_TRUE(http.cached("/GET/new"));
}

TEST_F(Routers, TheQueryTakesNoPartInTheKey) {
  add_proxy_routes();
  for (const char* query : {"x=1", "x=2", ""}) {
    // The fourth field is the query string; the empty one gives a request without a query.
    auto context = make_context({"GET", "/a", {}, query});
    call(http, *context);
  }
  // All three requests share the key /GET/a.
  EXPECT_EQ(http.cache_size(), 1u);
  EXPECT_TRUE(http.cached("/GET/a"));
  EXPECT_EQ(journal.size(), 3u);
}

TEST_F(Routers, ABlankPathIsRoutedAsTheRoot) {
  http.add_route("GET", "/", &relay);
  // An empty path, then two whitespace-only paths.
  for (const char* path : {"", "  ", "\t"}) {
    auto context = make_context({"GET", path});
    call(http, *context);
  }
  EXPECT_EQ(journal.size(), 3u);
  // All three are looked up under /GET/.
  EXPECT_EQ(http.cache_size(), 1u);
  EXPECT_TRUE(http.cached("/GET/"));
}

TEST_F(Routers, AllIsTriedOnlyWhenTheMethodHasNoRoute) {
  Recorder any{journal, "any"};
  // ALL serves any method under /x/, while GET also has its own /x/own.
  http.add_route("ALL", "/x/*", &any);
  http.add_route("GET", "/x/own", &relay);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/x/own"}, {"GET", "/x/1"}, {"BREW", "/x/1"}, {"POST", "/x/own"}}) {
    auto context = make_context({method, path});
    call(http, *context);
  }
  // GET /x/own takes its own route. GET /x/1 has no GET match and falls back to ALL, and BREW has
  // no routes at all. POST /x/own also has no route of its own, so only a failed lookup for the
  // method sends a request to ALL.
  EXPECT_EQ(journal, (std::vector<std::string>{"relay", "any", "any", "any"}));
}

TEST_F(Routers, AnActionIsCalledInsteadOfTheHandler) {
  // The action gets the context and is awaited in place of relay.
  http.add_route("GET", "/a", &relay, {}, [this](HTTP::Context&) -> boost::asio::awaitable<void> {
    journal.push_back("action");
    co_return;
  });
  auto context = make_context({"GET", "/a"});
  call(http, *context);
  EXPECT_EQ(journal, std::vector<std::string>{"action"});
}

TEST_F(Routers, ARunningActionOutlivesACacheFlush) {
  // While the action runs, other requests empty the cache that held its route.
  http.add_route("GET", "/*", &relay);
  // A route with an action and no handler.
  http.add_route(
      "GET", "/slow", nullptr, {},
      [this, tag = std::string(64, 'x')](HTTP::Context&) -> boost::asio::awaitable<void> {
        // 1025 lookups of new keys. /GET/slow is already cached, so /k0 to /k1022 bring the cache
        // to 1024 and /k1023 meets it full and empties it. /k1024 then makes two entries, neither
        // of them /GET/slow.
        for (std::size_t i = 0; i <= Weir::Routers::Base::CACHE_LIMIT; ++i) {
          http.find_route("GET", "/k" + std::to_string(i));
        }
        journal.push_back(tag);
        co_return;
      });
  auto context = make_context({"GET", "/slow"});
  call(http, *context);
  // The flush did remove the running route's entry.
  EXPECT_FALSE(http.cached("/GET/slow"));
  EXPECT_EQ(journal, std::vector<std::string>{std::string(64, 'x')});
}

TEST_F(Routers, AClosedResponseIsLeftAloneByTheHttpRouter) {
  auto context = make_context({"GET", "/nowhere"});
  // Closed before the router sees it, and no route exists for the path.
  context->response.close();
  // No NotFound, and no lookup either.
  EXPECT_NO_THROW(call(http, *context));
  EXPECT_EQ(http.cache_size(), 0u);
}

TEST_F(Routers, TheHttpRouterStoresParametersOnlyWhenUnset) {
  http.add_route("GET", "/u/:id", &relay);
  auto fresh = make_context({"GET", "/u/7"});
  call(http, *fresh);
  ASSERT_TRUE(fresh->parameters);
  EXPECT_EQ(fresh->parameters->url(), (Radix::Params{{"id", "7"}}));

  auto preset = make_context({"GET", "/u/8"});
  const auto before =
      std::make_shared<const Weir::Parsers::ParameterBox>(preset->request, Radix::Params{});
  preset->parameters = before;
  call(http, *preset);
  // The preset pointer is kept, not replaced.
  EXPECT_EQ(preset->parameters, before);
}

TEST_F(Routers, AFailedAddLeavesTheRouterServingAsBefore) {
  http.add_route("GET", "/users/new", &relay);
  http.add_route("GET", "/users/:id", &relay);
  // A different parameter name at the position :id already holds is refused.
  EXPECT_THROW(http.add_route("GET", "/users/:name", &relay), Radix::SharedKeyError);
  // Adding the same pattern again is refused too.
  EXPECT_THROW(http.add_route("GET", "/users/:id", &relay), Radix::DuplicateError);
  const auto found = http.find_route("GET", "/users/3");
  ASSERT_TRUE(found->found());
  // Both failed adds left the tree as it was: /users/3 still resolves through :id.
  EXPECT_EQ(found->params(), (Radix::Params{{"id", "3"}}));
}

TEST_F(Routers, TheWebSocketRouteIsFoundWithOrWithoutItsFinalSlash) {
  websocket.add_route("", "/socket/", &socket);
  // Found without the final slash and without a method, and the GET method makes no difference.
  EXPECT_TRUE(websocket.find_route("", "/socket")->found());
  EXPECT_TRUE(websocket.find_route("GET", "/socket/")->found());
  // The optional slash does not make the route a prefix: /socketx misses.
  EXPECT_FALSE(websocket.find_route("", "/socketx")->found());
  // The cached key is the request's path without the slash, and the miss was not stored.
  EXPECT_TRUE(websocket.cached("/ws/socket"));
  EXPECT_FALSE(websocket.cached("/ws/socketx"));
}

TEST_F(Routers, AnUpgradeGoesToTheControllerAndStopsThere) {
  websocket.add_route("", "/socket/", &socket);
  add_proxy_routes();
  auto context = make_context(upgrade_request("/socket"));
  call(websocket, *context);
  EXPECT_EQ(journal, std::vector<std::string>{"socket"});
  // The controller takes the upgrade and the HTTP router is never consulted.
  EXPECT_EQ(http.cache_size(), 0u);
  ASSERT_TRUE(context->parameters);
}

TEST_F(Routers, AnUpgradeOnAClosedResponseStillReachesTheController) {
  websocket.add_route("", "/socket/", &socket);
  auto context = make_context(upgrade_request("/socket/"));
  // Unlike the HTTP router, the WebSocket router does not skip a closed response.
  context->response.close();
  call(websocket, *context);
  EXPECT_EQ(journal, std::vector<std::string>{"socket"});
}

TEST_F(Routers, PlainRequestsAndUnroutedUpgradesGoOnToTheHttpRouter) {
  websocket.add_route("", "/socket/", &socket);
  add_proxy_routes();
  auto plain = make_context({"GET", "/socket"});
  // Not an upgrade, so it goes on to the HTTP catch-all even though the path matches the WebSocket
  // route.
  call(websocket, *plain);
  auto elsewhere = make_context(upgrade_request("/other"));
  // An upgrade with no WebSocket route goes on as well.
  call(websocket, *elsewhere);
  EXPECT_EQ(journal, (std::vector<std::string>{"relay", "relay"}));
}

TEST_F(Routers, TheWebSocketRouterKeepsParametersThatAreSet) {
  websocket.add_route("", "/rooms/:room", &socket);
  auto preset = make_context(upgrade_request("/rooms/9"));
  const auto before =
      std::make_shared<const Weir::Parsers::ParameterBox>(preset->request, Radix::Params{});
  preset->parameters = before;
  call(websocket, *preset);
  // The WebSocket router, like the HTTP router, keeps preset parameters.
  EXPECT_EQ(preset->parameters, before);

  auto fresh = make_context(upgrade_request("/rooms/9"));
  call(websocket, *fresh);
  ASSERT_TRUE(fresh->parameters);
  EXPECT_EQ(fresh->parameters->url(), (Radix::Params{{"room", "9"}}));
}

// One row of the upgrade table: a label, request headers in order with repeats allowed, and
// whether they make an upgrade.
struct UpgradeCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> headers;
  bool upgrade;
};

// Lets gtest print a row by its label in failure output.
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.label; }

class UpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(UpgradeTest, ReadsUpgradeAndConnection) {
  const auto& [label, headers, upgrade] = GetParam();
  auto context = make_context({"GET", "/socket", headers});
  // Called without a router instance: the check is static and takes only the context.
  EXPECT_EQ(Weir::Routers::WebSocket::websocket_upgrade_request(*context), upgrade)
      << ::testing::PrintToString(headers);
}

// The rows set the rules. Header names and values compare without case. Connection is a comma list
// that must hold upgrade as a whole word: a hyphen before it still counts as a boundary, but a
// following letter or digit does not. Several Connection lines are read together. Upgrade must be
// one line holding only websocket, and both headers must be present.
INSTANTIATE_TEST_SUITE_P(
    Table, UpgradeTest,
    ::testing::Values(
        UpgradeCase{"Plain", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
        UpgradeCase{"MixedCaseAmongTokens",
                    {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}},
                    true},
        UpgradeCase{"LowerCaseNamesUpperCaseValue",
                    {{"upgrade", "WEBSOCKET"}, {"connection", "upgrade"}},
                    true},
        UpgradeCase{"Upgraded", {{"Upgrade", "websocket"}, {"Connection", "Upgraded"}}, false},
        UpgradeCase{"UpgradedThenUpgrade",
                    {{"Upgrade", "websocket"}, {"Connection", "Upgraded, upgrade"}},
                    true},
        UpgradeCase{
            "HyphenatedWord", {{"Upgrade", "websocket"}, {"Connection", "x-upgrade"}}, true},
        UpgradeCase{
            "DigitAfterWord", {{"Upgrade", "websocket"}, {"Connection", "upgrade2"}}, false},
        UpgradeCase{
            "SecondConnectionLine",
            {{"Upgrade", "websocket"}, {"Connection", "keep-alive"}, {"Connection", "Upgrade"}},
            true},
        UpgradeCase{
            "TwoUpgradeTokens", {{"Upgrade", "websocket, h2c"}, {"Connection", "Upgrade"}}, false},
        UpgradeCase{"TwoUpgradeLines",
                    {{"Upgrade", "websocket"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}},
                    false},
        UpgradeCase{"NoConnection", {{"Upgrade", "websocket"}}, false},
        UpgradeCase{"NoUpgrade", {{"Connection", "Upgrade"}}, false},
        UpgradeCase{"NoHeaders", {}, false}));

}  // namespace
