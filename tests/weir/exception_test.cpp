/*
 * Exercises the exception handler from Weir::Handlers, which calls the handler given to set_next
 * and turns what it throws into a response, together with the exception controller and the
 * Weir::Exceptions family. Failing is set as the next handler: it changes the response as a Before
 * describes, then raises the Failure it was given. The ProductionAnswer table lists, for each
 * combination, the status, the buffered body and any error that should leave the handler. Other
 * tests cover a missing next handler, environments that select the developer page, handlers
 * registered by exact class name, and each family member's status, message and class name.
 */
#include "weir/controllers/exception.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "weir/exceptions/exceptions.hpp"
#include "weir/extensions/context.hpp"
#include "weir/handlers/exception.hpp"

namespace {

using weir_testing::call;
using weir_testing::make_context;
using weir_testing::Recorder;

// Expected text of the production answer. Bodies are compared with it byte for byte.
constexpr std::string_view PRODUCTION_TEXT = "An error occured, please try again later.";
constexpr std::string_view HTML = "text/html; charset=UTF-8";

// Selects what Failing throws. None returns normally, and NotAnException throws an int, so a value
// outside the std::exception hierarchy reaches the handler.
enum class Failure { None, Ordinary, NotFound, BadRequest, Teapot, NotAnException };

// What the failing handler does to the response before it raises.
struct Before {
  // 200 means the status is left untouched, since Failing only sets a value other than 200.
  int status = 200;
  bool own_headers = false;  // "X-Own" and a JSON Content-Type
  bool body = false;         // writes "abc"
  bool flush = false;        // the head goes out (and "abc" with it)
  // Closes the response after any write and flush, so a closed row can still carry an earlier
  // body.
  bool close = false;
};

// Applies the Before steps in a fixed order (status, headers, body, flush, close) and then raises.
// Writing before flushing puts "abc" into the part that is sent.
class Failing : public HTTP::Handler {
 public:
  Failing(Before before, Failure failure) : before_(before), failure_(failure) {}

  boost::asio::awaitable<void> call(HTTP::Context& context) override {
    if (before_.status != 200) {
      context.response.set_status(before_.status);
    }
    if (before_.own_headers) {
      context.response.headers().set("X-Own", "1");
      context.response.headers().set("Content-Type", "application/json; charset=UTF-8");
    }
    if (before_.body) {
      context.response.write("abc");
    }
    if (before_.flush) {
      // Sends the head along with the buffered body, so a later buffered() no longer shows "abc".
      co_await context.response.flush();
    }
    if (before_.close) {
      context.response.close();
    }
    switch (failure_) {
      case Failure::None:
        co_return;
      case Failure::Ordinary:
        throw std::runtime_error("boom");
      case Failure::NotFound:
        throw Weir::Exceptions::NotFound();
      case Failure::BadRequest:
        throw Weir::Exceptions::BadRequest();
      case Failure::Teapot:
        throw Weir::Exceptions::Generic(418, "short and stout");
      case Failure::NotAnException:
        throw 42;
    }
  }

 private:
  Before before_;
  Failure failure_;
};

struct Row {
  // Printed by PrintTo as the parameter's description in test output.
  std::string name;
  Before before;
  Failure failure;
  int status;                         // afterwards
  std::string body;                   // what the response holds, unsent, afterwards
  std::optional<std::string> escape;  // the failure that leaves the handler instead
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ProductionAnswer : public ::testing::TestWithParam<Row> {};

TEST_P(ProductionAnswer, SettlesStatusHeadersAndBody) {
  const Row& row = GetParam();
  Weir::Handlers::Exception handler("production");
  Failing failing(row.before, row.failure);
  handler.set_next(&failing);
  auto context = make_context({"GET", "/"});

  // A row with escape expects a std::runtime_error carrying that message to leave the handler. Any
  // other type goes uncaught and fails the test.
  if (row.escape) {
    try {
      call(handler, *context);
      ADD_FAILURE() << "nothing left the handler";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), *row.escape);
    }
  } else {
    EXPECT_NO_THROW(call(handler, *context));
  }
  EXPECT_EQ(context->response.status(), row.status);
  EXPECT_EQ(context->response.buffered(), row.body);
  // The HTML Content-Type is expected only when the handler answered a failure itself on a
  // response that was not closed.
  if (!row.escape && row.failure != Failure::None && !row.before.close) {
    EXPECT_EQ(context->response.headers().get("Content-Type"), HTML);
  }
  // X-Own must survive the answer, even though the JSON Content-Type set alongside it is replaced
  // by HTML.
  if (row.before.own_headers) {
    EXPECT_EQ(context->response.headers().get_opt("X-Own"), "1");
  }
}

// A std::string copy, so rows can build "abc" + TEXT and store the text in their std::string
// fields.
const std::string TEXT(PRODUCTION_TEXT);

// Reading the rows: an ordinary failure keeps a status already set to 400, 401, 403, 404, 405 or
// 500 and turns any other, such as 201, 302, 422 or 502, into 500. An HTTP exception's own status
// wins over whatever was set. A body already written gets the production text appended. On a
// closed or flushed response, only a kept status such as 404 lets the handler finish quietly.
// Otherwise "Closed stream" or "Headers already sent" escapes and the status stays as it was, HTTP
// exceptions included.
INSTANTIATE_TEST_SUITE_P(
    Table, ProductionAnswer,
    ::testing::Values(
        Row{"Default200", {}, Failure::Ordinary, 500, TEXT, {}},
        Row{"Kept400", {400}, Failure::Ordinary, 400, TEXT, {}},
        Row{"Kept401", {401}, Failure::Ordinary, 401, TEXT, {}},
        Row{"Kept403", {403}, Failure::Ordinary, 403, TEXT, {}},
        Row{"Kept404", {404}, Failure::Ordinary, 404, TEXT, {}},
        Row{"Kept405", {405}, Failure::Ordinary, 405, TEXT, {}},
        Row{"Kept500", {500}, Failure::Ordinary, 500, TEXT, {}},
        Row{"Replaced201", {201}, Failure::Ordinary, 500, TEXT, {}},
        Row{"Replaced302", {302}, Failure::Ordinary, 500, TEXT, {}},
        Row{"Replaced422", {422}, Failure::Ordinary, 500, TEXT, {}},
        Row{"Replaced502", {502}, Failure::Ordinary, 500, TEXT, {}},
        Row{"HttpExceptionWins", {401}, Failure::NotFound, 404, TEXT, {}},
        Row{"HttpExceptionOver500", {500}, Failure::BadRequest, 400, TEXT, {}},
        Row{"GenericStatus", {}, Failure::Teapot, 418, TEXT, {}},
        Row{"NotAStdException", {}, Failure::NotAnException, 500, TEXT, {}},
        Row{"OwnHeadersStay", {.own_headers = true}, Failure::Ordinary, 500, TEXT, {}},
        Row{"BodyIsAppended", {.body = true}, Failure::Ordinary, 500, "abc" + TEXT, {}},
        Row{"ClosedKeptStatus",
            {.status = 404, .body = true, .close = true},
            Failure::Ordinary,
            404,
            "abc",
            {}},
        Row{"ClosedOtherStatus",
            {.body = true, .close = true},
            Failure::Ordinary,
            200,
            "abc",
            "Closed stream"},
        Row{"ClosedHttpException",
            {.status = 404, .close = true},
            Failure::NotFound,
            404,
            "",
            "Closed stream"},
        // The head went out with "abc": the text follows what was sent.
        Row{"SentKeptStatus",
            {.status = 404, .body = true, .flush = true},
            Failure::Ordinary,
            404,
            TEXT,
            {}},
        Row{"SentOtherStatus",
            {.body = true, .flush = true},
            Failure::Ordinary,
            200,
            "",
            "Headers already sent"},
        Row{"SentHttpException",
            {.status = 404, .flush = true},
            Failure::NotFound,
            404,
            "",
            "Headers already sent"},
        Row{"NoFailure", {.status = 201, .body = true}, Failure::None, 201, "abc", {}}));

// With no next handler the answer is a 404 with a plain "404 Not Found" line, not the production
// text.
TEST(ExceptionHandler, WithoutANextHandlerTheStatusAnswerIs404) {
  Weir::Handlers::Exception handler("production");
  auto context = make_context({"GET", "/"});
  call(handler, *context);
  EXPECT_EQ(context->response.status(), 404);
  EXPECT_EQ(context->response.buffered(), "404 Not Found\n");
}

class DeveloperEnvironment : public ::testing::TestWithParam<std::string> {};

// Only the exact string "production" selects the production answer. Different letter case, a
// trailing space or an empty name all give the developer page, which shows the message with < and
// > written as &lt; and &gt; and never as raw markup.
TEST_P(DeveloperEnvironment, AnswersWithTheDeveloperPage) {
  Weir::Handlers::Exception handler(GetParam());
  std::vector<std::string> journal;
  Recorder failing{journal, "failing",
                   [](HTTP::Context&) { throw std::runtime_error("<b>broken</b>"); }};
  handler.set_next(&failing);
  auto context = make_context({"GET", "/"});
  call(handler, *context);
  EXPECT_EQ(context->response.status(), 500);
  EXPECT_EQ(context->response.headers().get("Content-Type"), HTML);
  const std::string& body = context->response.buffered();
  EXPECT_EQ(body.find(PRODUCTION_TEXT), std::string::npos);
  EXPECT_NE(body.find("&lt;b&gt;broken&lt;/b&gt;"), std::string::npos) << body;
  EXPECT_EQ(body.find("<b>broken"), std::string::npos) << body;
}

INSTANTIATE_TEST_SUITE_P(Table, DeveloperEnvironment,
                         ::testing::Values("development", "Production", "production ", ""));

// A handler registered for a class answers it in every environment.
class Registry : public ::testing::TestWithParam<std::string> {
 protected:
  // Names of the recorders in the order they ran.
  std::vector<std::string> journal;
  // The exception the registered recorder found on the context.
  std::exception_ptr seen;
  // journal and seen are declared above, so they are constructed before these recorders take a
  // reference to journal and capture this.
  Recorder registered{journal, "registered", [this](HTTP::Context& context) {
                        // The exception handler stores the caught exception on the context before
                        // it runs the registered handler.
                        seen = Weir::Context::of(context).exception;
                      }};
  Recorder not_found{journal, "route", [](HTTP::Context&) { throw Weir::Exceptions::NotFound(); }};
};

// Registration is keyed by a fully qualified class name. The route runs first, then the registered
// recorder. The 404 from NotFound is in place, and because the recorder writes nothing the body
// stays empty, so no production text is written when a registered handler answers.
TEST_P(Registry, ServesExactlyItsClassWithTheStatusSetFirst) {
  Weir::Handlers::Exception handler(GetParam());
  handler.register_handler("Weir::Exceptions::NotFound", registered);
  handler.set_next(&not_found);
  auto context = make_context({"GET", "/"});
  call(handler, *context);
  EXPECT_EQ(journal, (std::vector<std::string>{"route", "registered"}));
  EXPECT_EQ(context->response.status(), 404);
  EXPECT_EQ(context->response.buffered(), "");
  ASSERT_TRUE(seen);
  EXPECT_THROW(std::rethrow_exception(seen), Weir::Exceptions::NotFound);
}

// The lookup matches the exact name of the thrown class, so an entry for the base class is never
// used for NotFound. Only the route runs, no exception is left on the context, and the default
// answer sets 404.
TEST_P(Registry, ABaseClassEntryDoesNotCoverItsSubclasses) {
  Weir::Handlers::Exception handler(GetParam());
  handler.register_handler("Weir::Exceptions::Base", registered);
  handler.set_next(&not_found);
  auto context = make_context({"GET", "/"});
  call(handler, *context);
  EXPECT_EQ(journal, std::vector<std::string>{"route"});
  EXPECT_FALSE(context->exception);
  EXPECT_EQ(context->response.status(), 404);
}

INSTANTIATE_TEST_SUITE_P(Table, Registry, ::testing::Values("production", "development"));

// The controller writes the exception's message as the body, under an HTML Content-Type.
TEST(ExceptionHandler, ARegisteredExceptionControllerWritesTheMessage) {
  Weir::Handlers::Exception handler("production");
  Weir::Controllers::Exception controller;
  handler.register_handler("Weir::Exceptions::NotFound", controller);
  std::vector<std::string> journal;
  Recorder route{journal, "route", [](HTTP::Context&) { throw Weir::Exceptions::NotFound(); }};
  handler.set_next(&route);
  auto context = make_context({"GET", "/"});
  call(handler, *context);
  EXPECT_EQ(context->response.status(), 404);
  EXPECT_EQ(context->response.headers().get("Content-Type"), HTML);
  EXPECT_EQ(context->response.buffered(),
            "The endpoint you have requested was not found on the server.");
}

// Standard exceptions are looked up by their std:: name as well. runtime_error carries no status,
// so 500 is used and the body is its message "plain".
TEST(ExceptionHandler, OrdinaryFailuresAreRegisteredUnderTheirTypeName) {
  Weir::Handlers::Exception handler("production");
  Weir::Controllers::Exception controller;
  handler.register_handler("std::runtime_error", controller);
  std::vector<std::string> journal;
  Recorder route{journal, "route", [](HTTP::Context&) { throw std::runtime_error("plain"); }};
  handler.set_next(&route);
  auto context = make_context({"GET", "/"});
  call(handler, *context);
  EXPECT_EQ(context->response.status(), 500);
  EXPECT_EQ(context->response.buffered(), "plain");
}

// An exception from the registered handler is not caught a second time and leaves call as
// std::logic_error.
TEST(ExceptionHandler, AFailingRegisteredHandlerReachesTheServer) {
  Weir::Handlers::Exception handler("production");
  std::vector<std::string> journal;
  Recorder broken{journal, "broken", [](HTTP::Context&) { throw std::logic_error("again"); }};
  Recorder route{journal, "route", [](HTTP::Context&) { throw Weir::Exceptions::NotFound(); }};
  handler.register_handler("Weir::Exceptions::NotFound", broken);
  handler.set_next(&route);
  auto context = make_context({"GET", "/"});
  EXPECT_THROW(call(handler, *context), std::logic_error);
}

// With no exception on the context, the controller still sets the HTML type but writes an empty
// body.
TEST(ExceptionController, WritesNothingWithoutAnException) {
  Weir::Controllers::Exception controller;
  auto context = make_context({"GET", "/"});
  call(controller, *context);
  EXPECT_EQ(context->response.headers().get("Content-Type"), HTML);
  EXPECT_EQ(context->response.buffered(), "");
}

struct FamilyCase {
  std::function<void()> raise;
  std::string class_name;
  int status;
  std::string message;
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.class_name; }

class Family : public ::testing::TestWithParam<FamilyCase> {};

// Catching by Base requires every family member to derive from it. class_name_of yields the fully
// qualified names that register_handler is keyed on.
TEST_P(Family, StatusMessageAndFullClassName) {
  const auto& c = GetParam();
  try {
    c.raise();
    FAIL() << "nothing raised";
  } catch (const Weir::Exceptions::Base& e) {
    EXPECT_EQ(e.status_code(), c.status);
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(Runtime::class_name_of(e), c.class_name);
  }
}

// Builds a thrower for a default-constructible exception. Generic needs a status and a message, so
// its row throws from a lambda instead.
template <class E>
std::function<void()> raise() {
  return [] { throw E(); };
}

// MethodNotAllowed and BadRequest share one message but differ in status, 405 against 400.
INSTANTIATE_TEST_SUITE_P(
    Table, Family,
    ::testing::Values(
        FamilyCase{raise<Weir::Exceptions::NotFound>(), "Weir::Exceptions::NotFound", 404,
                   "The endpoint you have requested was not found on the server."},
        FamilyCase{raise<Weir::Exceptions::MethodNotAllowed>(),
                   "Weir::Exceptions::MethodNotAllowed", 405,
                   "Please provide a proper request to the endpoint."},
        FamilyCase{raise<Weir::Exceptions::BadRequest>(), "Weir::Exceptions::BadRequest", 400,
                   "Please provide a proper request to the endpoint."},
        FamilyCase{raise<Weir::Exceptions::Unauthorized>(), "Weir::Exceptions::Unauthorized", 401,
                   "You need to authenticate to use this endpoint."},
        FamilyCase{raise<Weir::Exceptions::Forbidden>(), "Weir::Exceptions::Forbidden", 403,
                   "You are not allowed to use this endpoint."},
        FamilyCase{raise<Weir::Exceptions::NotAcceptable>(), "Weir::Exceptions::NotAcceptable", 406,
                   "The endpoint cannot answer in a form the request accepts."},
        FamilyCase{raise<Weir::Exceptions::RequestTimeout>(), "Weir::Exceptions::RequestTimeout",
                   408, "The request took too long to arrive."},
        FamilyCase{raise<Weir::Exceptions::PayloadTooLarge>(), "Weir::Exceptions::PayloadTooLarge",
                   413, "The request is larger than the endpoint accepts."},
        FamilyCase{raise<Weir::Exceptions::TooManyRequests>(), "Weir::Exceptions::TooManyRequests",
                   429, "Too many requests, please try again later."},
        FamilyCase{raise<Weir::Exceptions::InternalServerError>(),
                   "Weir::Exceptions::InternalServerError", 500,
                   "The server failed to handle the request."},
        FamilyCase{[] { throw Weir::Exceptions::Generic(418, "short and stout"); },
                   "Weir::Exceptions::Generic", 418, "short and stout"}));

}  // namespace
