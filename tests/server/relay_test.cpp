/*
 * Tests how ProxyController relays a client request through a tunnel. RelayTest registers a
 * MessageChannel under a fresh name in the process-wide State tables and plays the tunnel's end:
 * it takes Request messages off that channel and answers through the per-request channel
 * registered as "name:id". Deadlines run on ManualClock, so a test can move time to just before
 * and exactly onto a deadline; settle and until let the spawned relays run between steps, and
 * `start` records "slot:status" in the order relays finish. AnswerRules drives write_answer on its
 * own to show how a tunnel Response becomes the client's status, headers and body.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gateway_fixture.hpp"
#include "manual_clock.hpp"
#include "platform/json.hpp"
#include "run_co.hpp"
#include "server/gateway_context.hpp"
#include "server/message_channel.hpp"
#include "server/proxy_controller.hpp"
#include "server/state.hpp"
#include "uuix.hpp"
#include "waits.hpp"
#include "weir/exceptions/exceptions.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using testing_support::ManualClock;
using testing_support::settle;
using testing_support::until;

// A tunnel registered under its own name, played by the test: it takes requests from the
// channel and answers them the way the tunnel endpoint does.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::start_gateway_tables();
    // The registry is shared by every test in the process, so each test takes a name no other test
    // uses.
    name_ = testing_support::unique_name("tolv-r");
    tunnel_ = std::make_shared<MessageChannel>();
  }

  asio::awaitable<void> open() { co_await State::set_channel(name_, tunnel_); }
  // The name leaves the registry before the channel closes; closing the channel is what ends a
  // relay still waiting on it, as TunnelClosingWhileARelayWaitsIs502 checks.
  asio::awaitable<void> close() {
    co_await State::delete_channel(name_);
    tunnel_->close();
  }

  // Takes the next request off the tunnel.
  asio::awaitable<Request> take() {
    // An error code here means no request came before the channel failed; std::get throws if the
    // message holds anything other than a Request.
    auto [ec, message] = co_await tunnel_->receive();
    EXPECT_FALSE(ec);
    co_return std::get<Request>(message);
  }

  asio::awaitable<void> answer(const Request& request, int status) {
    // The relay waiting on this request listens on the channel registered as name:id; once that
    // relay has timed out the entry is gone, and nothing is sent.
    auto relay = co_await State::get_channel_opt(name_ + ":" + request.id);
    EXPECT_NE(relay, nullptr);
    if (!relay) {
      co_return;
    }
    Response response;
    // The id is copied from the request so the answer matches the request it belongs to.
    response.id = request.id;
    response.status_code = status;
    co_await relay->send(Message{std::move(response)});
  }

  // Runs one relay to its end; the status it answered with, or the status of its failure.
  asio::awaitable<int> relay(ProxyController& controller, std::string name = {}) {
    GatewayContext context;
    context.request.method = "GET";
    context.request.path = "/";
    // A bare GET of "/"; an empty name falls back to this test's own tunnel.
    context.set_name(name.empty() ? name_ : name);
    // Failures the relay raises become the status they carry, so each test compares plain numbers.
    try {
      co_await controller.relay(context);
    } catch (const Weir::Exceptions::Base& failure) {
      co_return failure.status_code();
    } catch (const std::runtime_error&) {
      co_return 500;  // what the exception handler answers ("channel not found")
    }
    co_return context.response.status();
  }

  // Starts a relay; its status lands in `ends` as "slot:status" once it is done.
  void start(ProxyController& controller, int slot, std::vector<std::string>& ends) {
    // Spawned detached on the runtime's executor so several relays can wait at the same time while
    // the test coroutine moves the clock; `controller` and `ends` are captured by reference and
    // must outlive the relay.
    asio::co_spawn(
        Runtime::executor(),
        [this, &controller, slot, &ends]() -> asio::awaitable<void> {
          const int status = co_await relay(controller);
          ends.push_back(std::to_string(slot) + ":" + std::to_string(status));
        },
        asio::detached);
  }

  std::string name_;
  std::shared_ptr<MessageChannel> tunnel_;
};

TEST_F(RelayTest, TunnelThatNeverTakesTheRequestIs504) {
  testing_support::run_co([this]() -> asio::awaitable<void> {
    co_await open();
    auto clock = std::make_shared<ManualClock>();
    ProxyController controller(50ms, clock);
    std::vector<std::string> ends;
    start(controller, 0, ends);
    // wait_for_sender being true shows the relay is blocked offering its request, which this test
    // never takes.
    EXPECT_TRUE(co_await tunnel_->wait_for_sender());  // the relay offers its request
    // 49 ms is one short of the 50 ms timeout; settle gives any wake-up a chance to run, and none
    // may end the relay yet.
    clock->advance(49ms);
    co_await settle();
    EXPECT_TRUE(ends.empty()) << "timed out early";
    // The last millisecond brings the clock to the deadline, so ManualClock fires the relay's
    // wake-up and the relay ends with 504.
    clock->advance(1ms);
    co_await until([&] { return !ends.empty(); });
    EXPECT_EQ(ends, std::vector<std::string>{"0:504"});
    co_await close();
  });
}

TEST_F(RelayTest, TunnelThatTakesButNeverAnswersIs504AndALateAnswerFindsNoRelay) {
  testing_support::run_co([this]() -> asio::awaitable<void> {
    co_await open();
    auto clock = std::make_shared<ManualClock>();
    ProxyController controller(50ms, clock);
    std::vector<std::string> ends;
    start(controller, 0, ends);
    const Request taken = co_await take();
    // The full 50 ms at once reaches the deadline even though the request was already taken.
    clock->advance(50ms);
    co_await until([&] { return !ends.empty(); });
    EXPECT_EQ(ends, std::vector<std::string>{"0:504"});
    // After the timeout, the per-request channel has left the registry, so a late answer from the
    // tunnel has nowhere to go.
    EXPECT_EQ(co_await State::get_channel_opt(name_ + ":" + taken.id), nullptr);
    co_await close();
  });
}

TEST_F(RelayTest, TunnelClosingWhileARelayWaitsIs502) {
  testing_support::run_co([this]() -> asio::awaitable<void> {
    co_await open();
    // A real 10 s timeout lies far beyond this test's run, so only the tunnel closing can end the
    // relay.
    ProxyController controller(10s);
    // Runs beside the relay on the same executor: it takes the request, then closes the tunnel
    // while the relay waits for an answer.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await take();
          co_await close();
        },
        asio::detached);
    EXPECT_EQ(co_await relay(controller), 502);
  });
}

// A name with ":" names no tunnel: the registry is not asked, so even a pending request's
// entry under that very key is never reached.
TEST_F(RelayTest, ANameWithAColonFindsNoTunnel) {
  testing_support::run_co([this]() -> asio::awaitable<void> {
    // The key has the same "name:id" form under which a pending request's channel is registered.
    const std::string key = name_ + ":" + UUIX::random();
    auto pending = std::make_shared<MessageChannel>();
    co_await State::set_channel(key, pending);
    ProxyController controller(10s);
    // A 500 here, and the entry still in place afterwards, show that the relay neither found nor
    // disturbed that entry.
    EXPECT_EQ(co_await relay(controller, key), 500);
    EXPECT_EQ(co_await State::get_channel_opt(key), pending);
    // Removed by hand because the registry outlives this test.
    co_await State::delete_channel(key);
  });
}

// Relays share one deadline queue: a relay that is answered leaves it without disturbing the
// deadlines of those before and after it, and each late one is told at its own deadline.
TEST_F(RelayTest, EachRelayKeepsItsOwnDeadlineInASharedQueue) {
  testing_support::run_co([this]() -> asio::awaitable<void> {
    co_await open();
    auto clock = std::make_shared<ManualClock>();
    ProxyController controller(150ms, clock);
    std::vector<std::string> ends;
    std::vector<Request> requests;
    // With a 150 ms timeout the deadlines are 150, 190 and 230 ms; the middle relay is answered
    // before 190, so only 150 and 230 should fire.
    for (int i = 0; i < 3; ++i) {
      if (i > 0) {
        clock->advance(40ms);  // relays start at 0, 40 and 80 ms
      }
      start(controller, i, ends);
      requests.push_back(co_await take());
    }
    co_await answer(requests[1], 201);  // the middle relay is answered at once
    // The answered relay ends with the tunnel's 201 without the clock moving at all.
    co_await until([&] { return ends.size() == 1; });
    // The clock stands at 80 ms after the starts; 69 more brings it to 149, one short of the first
    // deadline.
    clock->advance(69ms);  // 149 ms
    co_await settle();
    EXPECT_EQ(ends, std::vector<std::string>{"1:201"});
    clock->advance(1ms);  // 150 ms: the first relay's deadline
    // ManualClock holds a single wake-up and clears it before calling it, so the 230 ms deadline
    // only fires later if it is asked for again during this call.
    co_await until([&] { return ends.size() == 2; });
    clock->advance(79ms);  // 229 ms
    co_await settle();
    EXPECT_EQ(ends.size(), 2u) << "the last relay timed out before its own deadline";
    clock->advance(1ms);  // 230 ms: the last relay's deadline
    co_await until([&] { return ends.size() == 3; });
    EXPECT_EQ(ends, (std::vector<std::string>{"1:201", "0:504", "2:504"}));
    co_await close();
  });
}

// How a tunnel's answer becomes the client's.
struct AnswerCase {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // as the tunnel sent them
  std::optional<std::string> body;  // JSON text, or text when `json` is false
  bool json;
  int expected_status;  // the client's, or the failure's
  // The Content-Type the client should see; checked only when the tunnel's status is kept.
  std::string content_type;
  std::string expected_body;
  std::vector<std::string> kept;     // headers that reach the client
  std::vector<std::string> dropped;  // headers that do not
};

// Each row's test name is its `name` field.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerRules : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerRules, MakeTheClientsAnswer) {
  const auto& c = GetParam();
  Response response;
  response.status_code = c.status;
  for (const auto& [name, value] : c.headers) {
    response.headers.add(name, value);
  }
  // A JSON body is parsed into a value, so the client gets it re-serialised: " 5 " becomes "5" and
  // spacing inside objects is dropped.
  if (c.body) {
    if (c.json) {
      response.body = JSON::parse(*c.body);
    } else {
      response.body = *c.body;
    }
  }
  GatewayContext context;
  int status = 0;
  try {
    // Called directly, without any relay; a status it refuses comes back as an exception that
    // carries the status.
    write_answer(context, std::move(response));
    status = context.response.status();
  } catch (const Weir::Exceptions::Base& failure) {
    status = failure.status_code();
  }
  // The status rows mark the bound: 100 and 199 are not an answer and become 502, while 200 passes
  // through.
  EXPECT_EQ(status, c.expected_status);
  // When the status was replaced there is no answer to inspect, so headers and body are skipped.
  if (status != c.status) {
    return;
  }
  EXPECT_EQ(context.response.headers().get_opt("Content-Type"), c.content_type);
  EXPECT_EQ(context.response.buffered(), c.expected_body);
  for (const auto& name : c.kept) {
    EXPECT_TRUE(context.response.headers().get_opt(name)) << name << " was dropped";
  }
  for (const auto& name : c.dropped) {
    EXPECT_FALSE(context.response.headers().get_opt(name)) << name << " reached the client";
  }
}

// Every accepted answer gets one of these two types, chosen by the kind of body and replacing any
// type the tunnel sent.
const std::string TEXT = "text/plain; charset=UTF-8";
const std::string JSON_TYPE = "application/json; charset=UTF-8";

// Header names are matched regardless of case and of '_' against '-': transfer_encoding removes
// Transfer-Encoding and proxy_connection removes Proxy-Connection. Names listed in Connection are
// removed too (X-Private), while TK is kept even though it is close to TE.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerRules,
    ::testing::Values(
        AnswerCase{
            "text_body", 201, {{"X-A", "1"}}, "hello", false, 201, TEXT, "hello", {"X-A"}, {}},
        AnswerCase{"json_value", 200, {}, " 5 ", true, 200, JSON_TYPE, "5", {}, {}},
        AnswerCase{"json_object",
                   200,
                   {},
                   R"({ "a" : [1, 2] })",
                   true,
                   200,
                   JSON_TYPE,
                   R"({"a":[1,2]})",
                   {},
                   {}},
        AnswerCase{"no_body", 204, {}, std::nullopt, false, 204, TEXT, "", {}, {}},
        AnswerCase{"its_content_type_replaced",
                   200,
                   {{"Content-Type", "text/html"}},
                   "<p>",
                   false,
                   200,
                   TEXT,
                   "<p>",
                   {},
                   {}},
        AnswerCase{"framing_dropped",
                   200,
                   {{"Content-Length", "99"}, {"transfer_encoding", "chunked"}},
                   "x",
                   false,
                   200,
                   TEXT,
                   "x",
                   {},
                   {"Content-Length", "Transfer-Encoding"}},
        AnswerCase{"hop_by_hop_dropped",
                   200,
                   {{"Connection", "close, X-Private"},
                    {"X-Private", "1"},
                    {"Keep-Alive", "timeout=5"},
                    {"Upgrade", "h2c"},
                    {"te", "trailers"},
                    {"TRAILER", "X-Sum"},
                    {"proxy_connection", "keep-alive"},
                    {"X-Public", "1"},
                    {"TK", "N"}},
                   "x",
                   false,
                   200,
                   TEXT,
                   "x",
                   {"X-Public", "TK"},
                   {"Connection", "X-Private", "Keep-Alive", "Upgrade", "TE", "Trailer",
                    "Proxy-Connection"}},
        AnswerCase{"status_100_is_no_answer", 100, {}, std::nullopt, false, 502, "", "", {}, {}},
        AnswerCase{"status_199_is_no_answer", 199, {}, "x", false, 502, "", "", {}, {}},
        AnswerCase{"status_200_is_one", 200, {}, std::nullopt, false, 200, TEXT, "", {}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
