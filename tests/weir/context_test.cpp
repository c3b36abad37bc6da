/*
 * Checks the helpers in Weir::Extensions::Context against a context built by the fixtures'
 * make_context: reading request headers, merging response headers, setting the status and writing
 * typed bodies. Each test calls a helper and then inspects the response's status, its headers and
 * its buffered body, which holds what has not yet been sent. The helpers that change the response
 * return the context they were given, so calls can be nested as the chaining test does. On a
 * closed response the tests expect them to throw std::runtime_error.
 */
#include "weir/extensions/context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "platform/http/headers.hpp"
#include "platform/json.hpp"
#include "weir/handlers/exception.hpp"

namespace {

namespace Ext = Weir::Extensions::Context;
using weir_testing::call;
using weir_testing::make_context;
using weir_testing::Recorder;

// Names match without regard to letter case, so "X-Tag" and "x-tag" are one header whose values
// are joined with a comma in insertion order: "a" then "b c" gives "a,b c". The test also expects
// a stored "X_Under" to be found by "x-under", and an absent name to throw HTTP::KeyError rather
// than yield an empty string.
TEST(GetReqHeader, FindsAnyLetterCaseAndJoinsRepeatedValues) {
  auto context = make_context(
      {"GET",
       "/",
       {{"Host", "tolv-1a2b.example"}, {"X-Tag", "a"}, {"x-tag", "b c"}, {"X_Under", "u"}}});
  EXPECT_EQ(Ext::get_req_header(*context, "host"), "tolv-1a2b.example");
  EXPECT_EQ(Ext::get_req_header(*context, "X-TAG"), "a,b c");
  EXPECT_EQ(Ext::get_req_header(*context, "x-under"), "u");
  EXPECT_THROW(Ext::get_req_header(*context, "Missing"), HTTP::KeyError);
}

TEST(GetReqHeader, AnAbsentHeaderIsAnsweredAsAFailureInProduction) {
  Weir::Handlers::Exception handler("production");
  std::vector<std::string> journal;
  // The request has no headers, so the lookup throws inside the pipe, and the production exception
  // handler turns the KeyError into a 500 answer with its production body.
  Recorder pipe{journal, "pipe", [](HTTP::Context& c) { Ext::get_req_header(c, "Host"); }};
  handler.set_next(&pipe);
  auto context = make_context({"GET", "/"});
  call(handler, *context);
  EXPECT_EQ(context->response.status(), 500);
  EXPECT_EQ(context->response.buffered(), Weir::Handlers::Exception::PRODUCTION_BODY);
}

// Copied from a map the caller keeps, or taken over from one it hands in: the same result.
TEST(MergeRespHeaders, ReplacesValuesNameByName) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken over" : "copied");
    auto context = make_context({});
    context->response.headers().set("x-kept", "old");
    context->response.headers().set("content-type", "text/plain");
    HTTP::Headers merged;
    merged.add("Content-Type", "application/json");
    merged.add("Set-Cookie", "a=1");
    merged.add("Set-Cookie", "b=2");
    merged.add("X-Text", "tab\there, caf\xC3\xA9");

    // Both overloads return the context they were given, which the next check compares by address.
    auto& result = taken ? Ext::merge_resp_headers(*context, std::move(merged))
                         : Ext::merge_resp_headers(*context, merged);
    EXPECT_EQ(&result, context.get());
    const auto& headers = context->response.headers();
    EXPECT_EQ(headers.get("Content-Type"), "application/json");
    EXPECT_EQ(*headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(headers.get("X-Text"), "tab\there, caf\xC3\xA9");
    EXPECT_EQ(headers.get("X-Kept"), "old");
    // Four counts names, not values: x-kept, content-type (replaced, not doubled), set-cookie with
    // its two values, and x-text.
    EXPECT_EQ(headers.size(), 4u);
  }
}

// add_unchecked skips the validation that merge_resp_headers applies, so the line feed is found
// only during the merge. Names are applied one by one in insertion order with no rollback:
// X-Before is already on the response when X-Bad throws, and X-After is never reached.
TEST(MergeRespHeaders, AnInvalidValueStopsAtItsNameAndKeepsTheNamesBefore) {
  auto context = make_context({});
  HTTP::Headers merged;
  merged.add_unchecked("X-Before", "fine");
  merged.add_unchecked("X-Bad", "line\nbreak");
  merged.add_unchecked("X-After", "never");
  try {
    Ext::merge_resp_headers(*context, std::move(merged));
    FAIL() << "the line feed was accepted";
  } catch (const std::invalid_argument& e) {
    // The message shows the offending character escaped, as a backslash followed by n.
    EXPECT_STREQ(e.what(), "Header content contains invalid character '\\n'");
  }
  EXPECT_EQ(context->response.headers().get_opt("X-Before"), "fine");
  EXPECT_FALSE(context->response.headers().contains("X-Bad"));
  EXPECT_FALSE(context->response.headers().contains("X-After"));
}

TEST(PutStatus, AcceptsOneHundredToNineHundredNinetyNine) {
  for (int status : {100, 599, 999}) {
    auto context = make_context({});
    EXPECT_EQ(&Ext::put_status(*context, status), context.get());
    EXPECT_EQ(context->response.status(), status);
  }
  for (int status : {99, 1000, -1}) {
    auto context = make_context({});
    try {
      Ext::put_status(*context, status);
      ADD_FAILURE() << status << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Invalid HTTP status code: " + std::to_string(status));
    }
    // A rejected code leaves the default 200, so validation comes before the status is set, and
    // the message carries the value as given, for example "Invalid HTTP status code: -1".
    EXPECT_EQ(context->response.status(), 200);
  }
}

TEST(PutStatus, FailsOnAClosedResponse) {
  auto context = make_context({});
  context->response.close();
  EXPECT_THROW(Ext::put_status(*context, 201), std::runtime_error);
}

// Wraps an empty array levels - 1 times: nested(1) is [] and nested(3) is [[[]]]. nested(0) also
// yields [] because the loop does not run.
JSON::Value nested(std::size_t levels) {
  JSON::Value value = JSON::Value::Array{};
  for (std::size_t i = 1; i < levels; ++i) {
    value = JSON::Value::Array{std::move(value)};
  }
  return value;
}

TEST(Json, WritesValuesStringsAndAbsenceCompactly) {
  struct Case {
    std::function<void(HTTP::Context&)> write;
    std::string body;
  };
  // A null optional is written as null, C strings and std::string become JSON strings with their
  // quotes escaped, and objects are written without spaces, keys in the order given.
  const std::vector<Case> cases = {
      {[](HTTP::Context& c) { Ext::json(c, std::nullopt); }, "null"},
      {[](HTTP::Context& c) { Ext::json(c, "say \"hi\""); }, R"("say \"hi\"")"},
      {[](HTTP::Context& c) { Ext::json(c, std::string("x")); }, R"("x")"},
      {[](HTTP::Context& c) {
         Ext::json(c, JSON::Value(JSON::Value::Object{{"a", 1}, {"b", JSON::Value::Array{true}}}));
       },
       R"({"a":1,"b":[true]})"},
  };
  for (const auto& [write, body] : cases) {
    auto context = make_context({});
    write(*context);
    EXPECT_EQ(context->response.buffered(), body);
    EXPECT_EQ(context->response.headers().get("Content-Type"), "application/json; charset=UTF-8");
  }
}

TEST(Json, NinetyNineLevelsAreWrittenAndOneHundredAddNothing) {
  auto deep_enough = make_context({});
  Ext::json(*deep_enough, nested(99));
  EXPECT_EQ(deep_enough->response.buffered(), std::string(99, '[') + std::string(99, ']'));

  auto too_deep = make_context({});
  too_deep->response.write("before");
  // One level more throws NestingError before anything is appended, so "before" stays alone in the
  // body, yet the JSON Content-Type has already been set by then.
  EXPECT_THROW(Ext::json(*too_deep, nested(100)), JSON::NestingError);
  EXPECT_EQ(too_deep->response.buffered(), "before");
  EXPECT_EQ(too_deep->response.headers().get("Content-Type"), "application/json; charset=UTF-8");
}

TEST(TypedBodies, SetTheTypeAndAppendTheText) {
  auto context = make_context({});
  // Without a text argument the helper only sets the type, writes nothing and returns the context.
  EXPECT_EQ(&Ext::text(*context), context.get());
  EXPECT_EQ(context->response.headers().get("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(context->response.buffered(), "");

  Ext::html(*context);
  EXPECT_EQ(context->response.headers().get("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(context->response.buffered(), "");

  // Bodies accumulate across helpers while the Content-Type is replaced rather than added: one
  // value remains, and the body reads "plain " followed by the JSON string for j.
  Ext::text(*context, "plain ");
  Ext::json(*context, "j");
  EXPECT_EQ(context->response.headers().get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(*context->response.headers().values("Content-Type"),
            std::vector<std::string>{"application/json; charset=UTF-8"});
  EXPECT_EQ(context->response.buffered(), "plain \"j\"");
}

TEST(TypedBodies, AClosedResponseRefusesTheBody) {
  auto context = make_context({});
  context->response.close();
  EXPECT_THROW(Ext::html(*context, "late"), std::runtime_error);
}

TEST(Chaining, StatusHeadersThenBodyOnOneContext) {
  auto context = make_context({});
  HTTP::Headers headers;
  headers.add("X-Id", "7");
  // put_status's result feeds merge_resp_headers, whose result feeds text, all on one context.
  Ext::text(Ext::merge_resp_headers(Ext::put_status(*context, 201), headers), "made");
  EXPECT_EQ(context->response.status(), 201);
  EXPECT_EQ(context->response.headers().get("X-Id"), "7");
  EXPECT_EQ(context->response.buffered(), "made");
}

}  // namespace
