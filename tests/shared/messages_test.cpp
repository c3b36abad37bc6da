/*
 * Pins down, as GoogleTest tables and loops, how a Message variant of Request, Response and
 * Setting records is written to compact JSON by write_message and read back by read_message. On a
 * failed read, read_message throws MessageError, whose which() gives a Case and whose what() names
 * the record and member concerned. Each parameterized suite pairs an empty fixture, a case struct
 * with a `what` label streamed on failure, and a table of rows. Another test holds
 * read_plain_response, a narrower reader for plain responses, to exactly what read_message_tree
 * yields. HeadersConverter is checked both ways, and round trips require read-then-write to settle
 * on one text.
 */
#include "shared/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Case = MessageError::Case;

// Adds each pair in the given order through add_unchecked. Expected values are built here too, so
// the tables rely on it keeping repeated names such as Accept and accept, and on it admitting
// names like "bad name" or the empty name.
HTTP::Headers headers_of(std::vector<std::pair<std::string, std::string>> lines) {
  HTTP::Headers headers;
  for (const auto& [name, value] : lines) {
    headers.add_unchecked(name, value);
  }
  return headers;
}

// A body nesting `levels` levels of lists.
std::string nested_lists(std::size_t levels) {
  // For 3 this gives "[[[]]]". For 0 it gives the empty string, which is not a JSON value.
  return std::string(levels, '[') + std::string(levels, ']');
}

// Splices the body text in verbatim after a response with id "x", status 200 and empty headers, so
// the caller's text decides whether the whole is valid JSON. For example, response_with_body("5")
// ends in "body":5}.
std::string response_with_body(std::string_view body) {
  return R"({"type":"response","id":"x","status_code":200,"headers":{},"body":)" +
         std::string(body) + "}";
}

// --- writing -------------------------------------------------------------------------------

struct WriteCase {
  // Label streamed with each failed expectation so the offending row can be found. Like the
  // expected text, it points at a string literal in the table, which lives for the whole program.
  std::string_view what;
  // Any of the three record kinds; rows pass a Request, Response or Setting that converts to it.
  Message message;
  // Compared byte for byte, so member order, spacing and escapes all count.
  std::string_view expected;
};

// Empty fixture that TEST_P and INSTANTIATE_TEST_SUITE_P need to bind the WriteCase rows to the
// test.
class WriteMessage : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteMessage, Exactly) {
  const auto& [what, message, expected] = GetParam();
  EXPECT_EQ(write_message(message), expected) << what;
}

// Base request shared by most write rows. It has no body, so writing it must leave out the body
// member altogether.
Request get_request() {
  Request request;
  request.id = "0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a";
  request.method = "GET";
  request.path = "/a/b?c=d";
  request.headers = headers_of({{"Host", "tolv-1a2b.example"}, {"accept", "*/*"}});
  return request;
}

// Body is either a text string or a JSON value. Rows pass a JSON::parse result or a std::string,
// and the rest of the request stays that of get_request.
Request request_with(Body body) {
  Request request = get_request();
  request.body = std::move(body);
  return request;
}

// Rows separate an absent body, which writes no member, from a JSON null body, which writes
// "body":null. A JSON body loses its white space but keeps member order (z before a), and numbers
// come out as their original tokens, so 1E+2 and the 23-digit integer are not rewritten. In a text
// body, each byte that isn't valid UTF-8 becomes one three-byte sequence: the ten input bytes hold
// three such bytes, one first and two last. A Setting with no value omits the value member, and
// the lowest 32-bit status writes as -2147483648.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteMessage,
    ::testing::Values(
        WriteCase{"GET without a body has no body member", get_request(),
                  R"({"type":"request","id":"0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a",)"
                  R"("method":"GET","path":"/a/b?c=d",)"
                  R"("headers":{"Host":"tolv-1a2b.example","accept":"*/*"}})"},
        WriteCase{"JSON body is written compactly in member order",
                  request_with(JSON::parse("{ \"z\" : 1 ,\n \"a\" : [ true , null ] }")),
                  R"({"type":"request","id":"0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a",)"
                  R"("method":"GET","path":"/a/b?c=d",)"
                  R"("headers":{"Host":"tolv-1a2b.example","accept":"*/*"},)"
                  R"("body":{"z":1,"a":[true,null]}})"},
        WriteCase{"JSON null body is present as null", request_with(JSON::parse("null")),
                  R"({"type":"request","id":"0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a",)"
                  R"("method":"GET","path":"/a/b?c=d",)"
                  R"("headers":{"Host":"tolv-1a2b.example","accept":"*/*"},"body":null})"},
        WriteCase{"big and precise numbers arrive as sent",
                  request_with(JSON::parse(
                      R"({"n":12345678901234567890123,"f":0.1000000000000000000001,"e":1E+2})")),
                  R"({"type":"request","id":"0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a",)"
                  R"("method":"GET","path":"/a/b?c=d",)"
                  R"("headers":{"Host":"tolv-1a2b.example","accept":"*/*"},)"
                  R"("body":{"n":12345678901234567890123,"f":0.1000000000000000000001,"e":1E+2}})"},
        WriteCase{"a binary text body becomes valid UTF-8",
                  request_with(std::string("\x89PNG\r\n\x1A\n\xFF\xD8", 10)),
                  "{\"type\":\"request\",\"id\":\"0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a\","
                  "\"method\":\"GET\",\"path\":\"/a/b?c=d\","
                  "\"headers\":{\"Host\":\"tolv-1a2b.example\",\"accept\":\"*/*\"},"
                  "\"body\":\"\xEF\xBF\xBDPNG\\r\\n\\u001a\\n\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
        WriteCase{"a header received twice is a list in order received",
                  [] {
                    // Accept and accept are one name to the header map. The writer therefore gives
                    // a single member under the first spelling at the first place, holding both
                    // values in the order received, and Content-Length follows it.
                    Request request = get_request();
                    request.method = "POST";
                    request.headers = headers_of({{"Accept", "text/html"},
                                                  {"Content-Length", "0"},
                                                  {"accept", "application/json"}});
                    // The lambda lets the row build a modified request in place; Message{request}
                    // wraps it in the variant.
                    return Message{request};
                  }(),
                  R"({"type":"request","id":"0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a",)"
                  R"("method":"POST","path":"/a/b?c=d",)"
                  R"("headers":{"Accept":["text/html","application/json"],"Content-Length":"0"}})"},
        WriteCase{"strings escape by the writer's rules",
                  [] {
                    // Starts empty so every field carries something to escape. The quote and
                    // backslash take backslash escapes, 0x01 and 0x7F become lower-case u-escapes,
                    // tab and line feed take their short forms, and the two UTF-8 bytes of é pass
                    // raw.
                    Request request;
                    request.id = "i\"d";
                    request.method = "M\\";
                    request.path = "/\x01\x7F/caf\xC3\xA9";
                    request.headers = headers_of({{"X-A", "tab\there"}});
                    request.body = std::string("line\nnext");
                    return Message{request};
                  }(),
                  "{\"type\":\"request\",\"id\":\"i\\\"d\",\"method\":\"M\\\\\","
                  "\"path\":\"/\\u0001\\u007f/caf\xC3\xA9\",\"headers\":{\"X-A\":\"tab\\there\"},"
                  "\"body\":\"line\\nnext\"}"},
        WriteCase{"response without body", Response{"response", "x", 200, {}, std::nullopt},
                  R"({"type":"response","id":"x","status_code":200,"headers":{}})"},
        WriteCase{"response with a negative status and a number body",
                  Response{"response", "x", -2147483647 - 1, headers_of({{"A", "1"}}),
                           Body(JSON::parse("5"))},
                  R"({"type":"response","id":"x","status_code":-2147483648,)"
                  R"("headers":{"A":"1"},"body":5})"},
        WriteCase{"response with a text body",
                  Response{"response", "x", 404, {}, Body(std::string("not here"))},
                  R"({"type":"response","id":"x","status_code":404,"headers":{},)"
                  R"("body":"not here"})"},
        WriteCase{"the name setting", Setting{"setting", "name", "tolv-0f9e"},
                  R"({"type":"setting","key":"name","value":"tolv-0f9e"})"},
        WriteCase{"a setting without value", Setting{"setting", "name", std::nullopt},
                  R"({"type":"setting","key":"name"})"}));

// JSON::parse gets each body's depth as a second argument. The 99-level response body is built
// outside EXPECT_THROW, so there it is write_message that must throw JSON::NestingError, whether
// the body sits in a request or a response.
TEST(WriteMessage, BodyNestsAtMostNinetyEightLevels) {
  // The message object is level 1, so 98 body levels make 99.
  const std::string written = write_message(request_with(JSON::parse(nested_lists(98), 98)));
  // The 98-level body must appear unchanged inside the written text, not just be accepted.
  EXPECT_NE(written.find(nested_lists(98)), std::string::npos);
  EXPECT_THROW(write_message(request_with(JSON::parse(nested_lists(99), 99))), JSON::NestingError);
  Response response{"response", "x", 200, {}, Body(JSON::parse(nested_lists(99), 99))};
  EXPECT_THROW(write_message(response), JSON::NestingError);
}

// --- reading -------------------------------------------------------------------------------

struct ReadCase {
  std::string_view what;
  // Input handed to read_message; a string_view is enough since every row uses a literal.
  std::string_view text;
  // Compared first by variant index and then by ==, which takes in every field, including the body
  // kind.
  Message expected;
};

class ReadMessage : public ::testing::TestWithParam<ReadCase> {};

// Any throw fails the row at once. Otherwise the record kind is checked before the fields, so a
// wrong kind is reported apart from a field difference.
TEST_P(ReadMessage, GivesTheRecord) {
  const auto& [what, text, expected] = GetParam();
  Message message;
  ASSERT_NO_THROW(message = read_message(text)) << what;
  EXPECT_EQ(message.index(), expected.index()) << what;
  // Both records are written out on a mismatch, so this output relies on write_message handling
  // whatever was read.
  EXPECT_TRUE(message == expected)
      << what << "\n got: " << write_message(message) << "\nwant: " << write_message(expected);
}

// The reader ignores unknown members even when they hold nested values, accepts members in any
// order with white space around, and takes status codes across the full 32-bit range, reading -0
// as 0. A repeated member is replaced by its later copy: the two-id row reads as id b, status 200,
// no headers and, since body null means absent, no body. Header names equal in the header map's
// sense, here X-Token and x_TOKEN, give the later value at the earlier name and place. Header
// names are not checked, and the empty name passes.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadMessage,
    ::testing::Values(
        ReadCase{"plain response without body",
                 R"({"type":"response","id":"x","status_code":200,"headers":{}})",
                 Response{"response", "x", 200, {}, std::nullopt}},
        ReadCase{
            "unknown member holding a list changes nothing",
            R"({"type":"response","id":"x","status_code":200,"headers":{},"extra":[1,{"a":[]}]})",
            Response{"response", "x", 200, {}, std::nullopt}},
        ReadCase{"members in any order, white space around",
                 " {\n \"headers\" : { \"A\" : \"1\" } , \"status_code\" : 201 ,"
                 " \"id\" : \"y\" , \"type\" : \"response\" } \t",
                 Response{"response", "y", 201, headers_of({{"A", "1"}}), std::nullopt}},
        ReadCase{"the 32-bit range ends are accepted",
                 R"({"type":"response","id":"x","status_code":-2147483648,"headers":{}})",
                 Response{"response", "x", -2147483647 - 1, {}, std::nullopt}},
        ReadCase{"upper range end",
                 R"({"type":"response","id":"x","status_code":2147483647,"headers":{}})",
                 Response{"response", "x", 2147483647, {}, std::nullopt}},
        ReadCase{"-0 is an integer token",
                 R"({"type":"response","id":"x","status_code":-0,"headers":{}})",
                 Response{"response", "x", 0, {}, std::nullopt}},
        ReadCase{"a later member replaces an earlier one",
                 R"({"type":"response","id":"a","status_code":500,"headers":{"A":"1"},)"
                 R"("body":"first","id":"b","status_code":200,"headers":{},"body":null})",
                 Response{"response", "b", 200, {}, std::nullopt}},
        ReadCase{"a later type replaces an earlier one",
                 R"({"type":"request","type":"response","id":"x","status_code":200,"headers":{}})",
                 Response{"response", "x", 200, {}, std::nullopt}},
        ReadCase{"names equal in the header map's sense: the second value, the first place",
                 R"({"type":"response","id":"x","status_code":200,)"
                 R"("headers":{"X-Token":"1","B":"2","x_TOKEN":"3"}})",
                 Response{"response", "x", 200, headers_of({{"X-Token", "3"}, {"B", "2"}}),
                          std::nullopt}},
        ReadCase{"header names are not checked; allowed value bytes pass",
                 "{\"type\":\"response\",\"id\":\"x\",\"status_code\":200,"
                 "\"headers\":{\"bad name\":\"\\t ~caf\xC3\xA9\",\"\":\"\"}}",
                 Response{"response", "x", 200,
                          headers_of({{"bad name", "\t ~caf\xC3\xA9"}, {"", ""}}), std::nullopt}},
        ReadCase{"a string body is a text",
                 R"({"type":"response","id":"x","status_code":200,"headers":{},"body":"hi"})",
                 Response{"response", "x", 200, {}, Body(std::string("hi"))}},
        ReadCase{
            "an object body is a JSON value",
            R"({"type":"response","id":"x","status_code":200,"headers":{},"body":{ "a" : 1.50 }})",
            Response{"response", "x", 200, {}, Body(JSON::parse(R"({"a":1.50})"))}},
        ReadCase{"a big number body keeps its value",
                 R"({"type":"response","id":"x","status_code":200,"headers":{},)"
                 R"("body":[12345678901234567890123,0.1000000000000000000001]})",
                 Response{"response",
                          "x",
                          200,
                          {},
                          Body(JSON::parse("[12345678901234567890123,0.1000000000000000000001]"))}},
        ReadCase{"a request from a client reads",
                 R"({"type":"request","id":"i","method":"GET","path":"/","headers":{"Host":"h"}})",
                 [] {
                   // Fields are set one by one, and body is left absent because the text has none.
                   Request request;
                   request.id = "i";
                   request.method = "GET";
                   request.path = "/";
                   request.headers = headers_of({{"Host", "h"}});
                   return Message{request};
                 }()},
        ReadCase{"a setting from a client reads", R"({"type":"setting","key":"name","value":"v"})",
                 Setting{"setting", "name", "v"}},
        ReadCase{"a null setting value is absent", R"({"value":null,"key":"k","type":"setting"})",
                 Setting{"setting", "k", std::nullopt}},
        ReadCase{"a null type in the record pass keeps the default",
                 R"({"type":"setting","key":"k","type":"setting"})",
                 Setting{"setting", "k", std::nullopt}}));

// Reads one response per body and maps what it got to a number: the body variant's index, or -1
// when there is no body. A null body member reads as no body, an empty string is still a text, and
// false, 5 and [] are JSON values like any object.
TEST(ReadMessage, BodyKinds) {
  struct BodyCase {
    std::string_view body;  // empty: no body member
    int kind;               // -1 absent, 0 text, 1 JSON value
  };
  for (const auto& [body, kind] : std::vector<BodyCase>{{"", -1},
                                                        {"null", -1},
                                                        {R"("text")", 0},
                                                        {R"("")", 0},
                                                        {R"({"a":"b"})", 1},
                                                        {"[]", 1},
                                                        {"5", 1},
                                                        {"false", 1}}) {
    // The empty entry stands for no body member. Passing it to response_with_body would leave
    // "body":} with nothing after the colon.
    const std::string text = body.empty()
                                 ? R"({"type":"response","id":"x","status_code":200,"headers":{}})"
                                 : response_with_body(body);
    // std::get throws if the record isn't a Response, which fails the test.
    const auto response = std::get<Response>(read_message(text));
    // For example, for "[]" the body holds a JSON value at index 1, so found is 1.
    const int found = !response.body ? -1 : static_cast<int>(response.body->index());
    EXPECT_EQ(found, kind) << "body " << body;
  }
}

// Reading allows 98 body levels, with the response object making the 99th, and the value must
// write back to the same 98 brackets on each side. A body of 99 levels must fail as a MessageError
// of Case::nesting, not as a JSON exception.
TEST(ReadMessage, BodyNestsAtMostNinetyEightLevels) {
  const auto response = std::get<Response>(read_message(response_with_body(nested_lists(98))));
  ASSERT_TRUE(response.body.has_value());
  EXPECT_EQ(JSON::write(std::get<JSON::Value>(*response.body)), nested_lists(98));
  // Uses try/catch rather than EXPECT_THROW so which() can be inspected. An exception of another
  // type escapes the catch and fails the test.
  try {
    read_message(response_with_body(nested_lists(99)));
    ADD_FAILURE() << "a body of 99 levels was read";
  } catch (const MessageError& failure) {
    EXPECT_EQ(failure.which(), Case::nesting) << failure.what();
  }
}

struct FailCase {
  std::string_view what;
  // Unlike the other tables, this is a std::string, because some rows build their text by
  // concatenation, such as the 101-level one.
  std::string text;
  // The Case that which() must report.
  Case expected;
  // Words the failure text must hold: the record and the member concerned.
  std::vector<std::string_view> words;
};

class ReadMessageFails : public ::testing::TestWithParam<FailCase> {};

// A read that succeeds fails the row and prints what was read. Otherwise the case must match, and
// every listed word must appear in what().
TEST_P(ReadMessageFails, WithItsCase) {
  const auto& [what, text, expected, words] = GetParam();
  try {
    const Message message = read_message(text);
    ADD_FAILURE() << what << ": read as " << write_message(message);
  } catch (const MessageError& failure) {
    // Both sides are cast to int so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(failure.which()), static_cast<int>(expected))
        << what << ": " << failure.what();
    for (auto word : words) {
      EXPECT_NE(std::string_view(failure.what()).find(word), std::string_view::npos)
          << what << ": '" << failure.what() << "' lacks '" << word << "'";
    }
  }
}

// Builds a response by string-literal concatenation, so the argument must itself be a literal.
// With "status_code":200 as members it gives {"type":"response","id":"x","status_code":200}, which
// lacks headers.
#define RESPONSE_WITH(members) "{\"type\":\"response\",\"id\":\"x\"," members "}"

// The 101-level row counts the outer object plus 100 lists, and its message names the limit 99. A
// type of null, 1.0, a list or an object is invalid at once, even when a valid type follows;
// otherwise the last type decides. Missing members are reported in field order: id, method, path,
// headers for a request, and id, status_code, headers for a response. status_code must be an
// integer token, so 200.0 and 2e2 are wrong_kind, while integers past 32 bits, even past 64, are
// out_of_range.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadMessageFails,
    ::testing::Values(
        // The text itself.
        FailCase{"empty text", "", Case::syntax, {"Message"}},
        FailCase{"truncated", R"({"type":"response")", Case::syntax, {"Message"}},
        FailCase{"text after the object", R"({"type":"setting","key":"k"} {})", Case::syntax, {}},
        FailCase{"invalid UTF-8", "{\"type\":\"setting\",\"key\":\"\xFF\"}", Case::syntax, {}},
        FailCase{"a list", R"([{"type":"response"}])", Case::not_object, {"Message", "list"}},
        FailCase{"a string", R"("response")", Case::not_object, {"Message", "string"}},
        FailCase{"101 levels", "{\"a\":" + nested_lists(100) + "}", Case::nesting, {"99"}},
        // The discriminator.
        FailCase{"no type",
                 R"({"id":"x","status_code":200,"headers":{}})",
                 Case::missing_discriminator,
                 {"Message", "type"}},
        FailCase{"type is case-sensitive as a key",
                 R"({"Type":"response"})",
                 Case::missing_discriminator,
                 {"type"}},
        FailCase{"type false", R"({"type":false})", Case::missing_discriminator, {"false"}},
        FailCase{"type Response",
                 R"({"type":"Response","id":"x","status_code":200,"headers":{}})",
                 Case::unknown_discriminator,
                 {"Message", "\"Response\""}},
        FailCase{"type 1", R"({"type":1})", Case::unknown_discriminator, {"1"}},
        FailCase{"type true", R"({"type":true})", Case::unknown_discriminator, {"true"}},
        FailCase{"type empty string", R"({"type":""})", Case::unknown_discriminator, {"\"\""}},
        FailCase{"type null", R"({"type":null})", Case::invalid_discriminator, {"Message", "null"}},
        FailCase{"type 1.0", R"({"type":1.0})", Case::invalid_discriminator, {"1.0"}},
        FailCase{"type list", R"({"type":["response"]})", Case::invalid_discriminator, {"list"}},
        FailCase{"type object", R"({"type":{}})", Case::invalid_discriminator, {"object"}},
        FailCase{"an invalid type fails even when a valid one follows",
                 R"({"type":null,"type":"response","id":"x","status_code":200,"headers":{}})",
                 Case::invalid_discriminator,
                 {"null"}},
        FailCase{"a later type decides",
                 R"({"type":"response","type":"nope","id":"x","status_code":200,"headers":{}})",
                 Case::unknown_discriminator,
                 {"nope"}},
        // Required members, in field order.
        FailCase{"request lacks everything",
                 R"({"type":"request"})",
                 Case::missing_key,
                 {"Request", "\"id\""}},
        FailCase{"request lacks method first",
                 R"({"type":"request","id":"i","headers":{}})",
                 Case::missing_key,
                 {"Request", "\"method\""}},
        FailCase{"request lacks path",
                 R"({"type":"request","id":"i","method":"GET"})",
                 Case::missing_key,
                 {"Request", "\"path\""}},
        FailCase{"request lacks headers",
                 R"({"type":"request","id":"i","method":"GET","path":"/"})",
                 Case::missing_key,
                 {"Request", "\"headers\""}},
        FailCase{"response lacks id",
                 R"({"type":"response","status_code":200,"headers":{}})",
                 Case::missing_key,
                 {"Response", "\"id\""}},
        FailCase{"response lacks status_code before headers",
                 R"({"type":"response","id":"x"})",
                 Case::missing_key,
                 {"Response", "\"status_code\""}},
        FailCase{"response lacks headers",
                 RESPONSE_WITH("\"status_code\":200"),
                 Case::missing_key,
                 {"Response", "\"headers\""}},
        FailCase{"setting lacks key",
                 R"({"type":"setting","value":"v"})",
                 Case::missing_key,
                 {"Setting", "\"key\""}},
        // Wrong kinds.
        FailCase{"status_code 200.0",
                 RESPONSE_WITH("\"status_code\":200.0,\"headers\":{}"),
                 Case::wrong_kind,
                 {"Response", "status_code", "200.0"}},
        FailCase{"status_code 2e2",
                 RESPONSE_WITH("\"status_code\":2e2,\"headers\":{}"),
                 Case::wrong_kind,
                 {"status_code"}},
        FailCase{"status_code string",
                 RESPONSE_WITH("\"status_code\":\"200\",\"headers\":{}"),
                 Case::wrong_kind,
                 {"Response", "status_code", "string"}},
        FailCase{"status_code null",
                 RESPONSE_WITH("\"status_code\":null,\"headers\":{}"),
                 Case::wrong_kind,
                 {"status_code", "null"}},
        FailCase{"id null",
                 R"({"type":"response","id":null,"status_code":200,"headers":{}})",
                 Case::wrong_kind,
                 {"Response", "\"id\""}},
        FailCase{"id a number",
                 R"({"type":"response","id":7,"status_code":200,"headers":{}})",
                 Case::wrong_kind,
                 {"Response", "\"id\""}},
        FailCase{"method a list",
                 R"({"type":"request","id":"i","method":["GET"],"path":"/","headers":{}})",
                 Case::wrong_kind,
                 {"Request", "\"method\""}},
        FailCase{"path null",
                 R"({"type":"request","id":"i","method":"GET","path":null,"headers":{}})",
                 Case::wrong_kind,
                 {"Request", "\"path\""}},
        FailCase{"headers a list",
                 RESPONSE_WITH("\"status_code\":200,\"headers\":[]"),
                 Case::wrong_kind,
                 {"Response", "headers"}},
        FailCase{"headers null",
                 RESPONSE_WITH("\"status_code\":200,\"headers\":null"),
                 Case::wrong_kind,
                 {"Response", "headers"}},
        FailCase{"a header holding a list of strings",
                 RESPONSE_WITH("\"status_code\":200,\"headers\":{\"Accept\":[\"a\",\"b\"]}"),
                 Case::wrong_kind,
                 {"Response", "headers", "Accept"}},
        FailCase{"a header holding a number",
                 RESPONSE_WITH("\"status_code\":200,\"headers\":{\"A\":1}"),
                 Case::wrong_kind,
                 {"\"A\""}},
        FailCase{"a header holding null",
                 RESPONSE_WITH("\"status_code\":200,\"headers\":{\"A\":null}"),
                 Case::wrong_kind,
                 {"\"A\""}},
        FailCase{"setting value a number",
                 R"({"type":"setting","key":"k","value":5})",
                 Case::wrong_kind,
                 {"Setting", "\"value\""}},
        FailCase{"setting key null",
                 R"({"type":"setting","key":null})",
                 Case::wrong_kind,
                 {"Setting", "\"key\""}},
        FailCase{"a non-string type in the record pass",
                 R"({"type":1,"type":"response","id":"x","status_code":200,"headers":{}})",
                 Case::wrong_kind,
                 {"Response", "\"type\""}},
        // Range.
        FailCase{"status_code 5000000000",
                 RESPONSE_WITH("\"status_code\":5000000000,\"headers\":{}"),
                 Case::out_of_range,
                 {"Response", "status_code", "5000000000"}},
        FailCase{"status_code 2147483648",
                 RESPONSE_WITH("\"status_code\":2147483648,\"headers\":{}"),
                 Case::out_of_range,
                 {"status_code"}},
        FailCase{"status_code -2147483649",
                 RESPONSE_WITH("\"status_code\":-2147483649,\"headers\":{}"),
                 Case::out_of_range,
                 {"status_code"}},
        FailCase{"status_code beyond 64 bits",
                 RESPONSE_WITH("\"status_code\":123456789012345678901234567890,\"headers\":{}"),
                 Case::out_of_range,
                 {"status_code"}},
        // Header values.
        FailCase{"a header value holding a line feed",
                 RESPONSE_WITH("\"status_code\":200,\"headers\":{\"Set-Cookie\":\"a\\nb\"}"),
                 Case::header_value,
                 {"Response", "Set-Cookie"}}));

#undef RESPONSE_WITH

// JSON::write_string escapes each single byte into a valid JSON string, so every byte reaches the
// header value check instead of failing earlier as syntax.
TEST(ReadMessage, HeaderValueByteCheck) {
  // Every byte below 0x80 that a JSON string can carry: tab, 0x20-0x7E pass; the rest fail.
  for (int byte = 0; byte < 0x80; ++byte) {
    std::string escaped;
    JSON::write_string(std::string(1, static_cast<char>(byte)), escaped);
    const std::string text =
        R"({"type":"response","id":"x","status_code":200,"headers":{"A":)" + escaped + "}}";
    // So 0x09 and 0x41 pass, while 0x0A, 0x1F and 0x7F must fail as Case::header_value.
    const bool allowed = byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
    try {
      const auto response = std::get<Response>(read_message(text));
      EXPECT_TRUE(allowed) << "byte " << byte << " passed";
      // A passing value must be stored unchanged, one byte long.
      EXPECT_EQ(response.headers.get("A"), std::string(1, static_cast<char>(byte)));
    } catch (const MessageError& failure) {
      EXPECT_FALSE(allowed) << "byte " << byte << " failed: " << failure.what();
      EXPECT_EQ(failure.which(), Case::header_value) << "byte " << byte;
    }
  }
  // Bytes 0x80-0xFF arrive as parts of UTF-8 characters and pass.
  const auto response = std::get<Response>(read_message(
      "{\"type\":\"response\",\"id\":\"x\",\"status_code\":200,\"headers\":{\"A\":\"\xC2\x80"
      "\xF4\x8F\xBF\xBF\"}}"));
  // These bytes form a two-byte and a four-byte UTF-8 sequence and must come back exactly as sent.
  EXPECT_EQ(response.headers.get("A"), "\xC2\x80\xF4\x8F\xBF\xBF");
}

// The plain road must give exactly what the whole reader gives, and leave everything else
// to it: a record read differently there, or a failure, would reach relays unnoticed.
TEST(ReadMessage, PlainResponseRoadAgreesWithTheWholeReader) {
  // Each row holds a label, the full message text, and whether the plain reader is expected to
  // take it.
  struct RoadCase {
    std::string_view what;
    std::string text;
    bool taken;  // read on the plain road
  };
  // Two 5000-byte runs around an escaped line feed give a long body with an escape between its
  // parts.
  const std::string long_text(5000, 'z');
  // Taken rows are responses with a string, null or absent body, distinct header names whose
  // values pass the check, and no unknown or repeated members. They also need one string type,
  // even when spelled with an escape, a string id and an in-range integer status. Every other row,
  // malformed text included, must give nullopt so that it falls to the whole reader.
  const std::vector<RoadCase> cases{
      {"the usual answer",
       R"({"type":"response","id":"0b7e7c3e-1c5c-4a4e-9a43-5f0c2d9b8e11","status_code":200,)"
       R"("headers":{"X-Load":"1"},"body":"hello world"})",
       true},
      {"members in any order, white space around",
       " {\n \"body\" : null , \"headers\" : { \"A\" : \"1\" , \"b\" : \"\" } ,"
       " \"status_code\" : -0 , \"id\" : \"\" , \"type\" : \"response\" } \t",
       true},
      {"no body", R"({"type":"response","id":"x","status_code":204,"headers":{}})", true},
      {"escapes and UTF-8 in every string",
       "{\"type\":\"resp\\u006fnse\",\"id\":\"a\\\"b\",\"status_code\":-2147483648,"
       "\"headers\":{\"N\\u00e9\":\"caf\xC3\xA9 \\t\"},"
       "\"body\":\"\\ud83d\\ude00\\n\\u0000\xF4\x8F\xBF\xBF\"}",
       true},
      {"a body long enough to come in parts",
       R"({"type":"response","id":"x","status_code":200,"headers":{},"body":")" + long_text +
           "\\n" + long_text + "\"}",
       true},
      {"a JSON body", response_with_body("{\"a\":[1,2.5]}"), false},
      {"a number body", response_with_body("12"), false},
      {"repeated header names",
       R"({"type":"response","id":"x","status_code":200,"headers":{"A":"1","a":"2"}})", false},
      {"a header value the check refuses",
       R"({"type":"response","id":"x","status_code":200,"headers":{"A":"\u0001"}})", false},
      {"a header list", R"({"type":"response","id":"x","status_code":200,"headers":{"A":["1"]}})",
       false},
      {"an unknown member",
       R"({"type":"response","id":"x","status_code":200,"headers":{},"extra":1})", false},
      {"a repeated member",
       R"({"type":"response","id":"a","status_code":200,"headers":{},"id":"b"})", false},
      {"a repeated type",
       R"({"type":"request","type":"response","id":"x","status_code":200,"headers":{}})", false},
      {"a request", R"({"type":"request","id":"i","method":"GET","path":"/","headers":{}})", false},
      {"an exponent status", R"({"type":"response","id":"x","status_code":2e2,"headers":{}})",
       false},
      {"a fraction status", R"({"type":"response","id":"x","status_code":200.0,"headers":{}})",
       false},
      {"a status out of range",
       R"({"type":"response","id":"x","status_code":2147483648,"headers":{}})", false},
      {"a status beyond 64 bits",
       R"({"type":"response","id":"x","status_code":18446744073709551616,"headers":{}})", false},
      {"a number id", R"({"type":"response","id":7,"status_code":200,"headers":{}})", false},
      {"no id", R"({"type":"response","status_code":200,"headers":{}})", false},
      {"no type", R"({"id":"x","status_code":200,"headers":{}})", false},
      {"null type", R"({"type":null,"id":"x","status_code":200,"headers":{}})", false},
      {"text after the object", R"({"type":"response","id":"x","status_code":200,"headers":{}} x)",
       false},
      {"cut short", R"({"type":"response","id":"x","status_code":200,"headers":{})", false},
      {"invalid UTF-8",
       "{\"type\":\"response\",\"id\":\"\xC0\xAF\",\"status_code\":200,\"headers\":{}}", false},
      {"a list", R"([{"type":"response"}])", false},
  };
  for (const auto& [what, text, taken] : cases) {
    // Called outside any try, so read_plain_response must return nullopt rather than throw for
    // every row, even cut-short text or invalid UTF-8.
    const auto plain = read_plain_response(text);
    EXPECT_EQ(plain.has_value(), taken) << what;
    // Rows the plain road declines are not fed to the whole reader here; only agreement on the
    // taken rows is checked.
    if (!plain) {
      continue;
    }
    Message whole;
    // The whole reader must accept every taken text and give a Response equal to the plain result,
    // field for field.
    ASSERT_NO_THROW(whole = read_message_tree(text)) << what;
    ASSERT_TRUE(std::holds_alternative<Response>(whole)) << what;
    EXPECT_TRUE(*plain == std::get<Response>(whole))
        << what << "\n plain: " << write_message(Message{*plain})
        << "\n whole: " << write_message(whole);
  }
}

// --- headers both ways ---------------------------------------------------------------------

TEST(HeadersConverter, RepeatedNamesWriteAsListsInOrderAndReadBackMerged) {
  // Accept, ACCEPT and accept are one name, as are x_forwarded_for and X-Forwarded-For, while Host
  // is distinct.
  const HTTP::Headers sent = headers_of({{"Accept", "text/html"},
                                         {"Host", "h"},
                                         {"ACCEPT", "application/json"},
                                         {"x_forwarded_for", "1.2.3.4"},
                                         {"X-Forwarded-For", "5.6.7.8"},
                                         {"accept", "*/*"}});
  std::string json;
  // to_json writes into the given string, which starts empty here. Each name appears once under
  // its first spelling and place, with repeated names as a list in the order given.
  HeadersConverter::to_json(sent, json);
  EXPECT_EQ(json, R"({"Accept":["text/html","application/json","*/*"],"Host":"h",)"
                  R"("x_forwarded_for":["1.2.3.4","5.6.7.8"]})");

  // A client gives each name one value: the same object with the lists' last elements as
  // separate members of equal names reads back to one value per name, first places kept.
  const HTTP::Headers back = HeadersConverter::from_json(
      JSON::parse(R"({"Accept":"text/html","Host":"h","ACCEPT":"application/json",)"
                  R"("x_forwarded_for":"1.2.3.4","X-Forwarded-For":"5.6.7.8","accept":"*/*"})"));
  EXPECT_EQ(back, headers_of({{"Accept", "*/*"}, {"Host", "h"}, {"x_forwarded_for", "5.6.7.8"}}));

  // Single-valued headers go round unchanged.
  const HTTP::Headers single = headers_of({{"B", "2"}, {"a", "1"}, {"Content-Type", "x/y"}});
  std::string single_json;
  HeadersConverter::to_json(single, single_json);
  // Order is kept as given, B before a rather than sorted, and one-valued names go out and back as
  // plain strings.
  EXPECT_EQ(HeadersConverter::from_json(JSON::parse(single_json)), single);
}

// --- round trips ---------------------------------------------------------------------------

TEST(MessageRoundTrip, WhatIsReadIsWrittenBackToTheSameRecord) {
  // The texts mix record kinds, body kinds and number tokens such as 1.50, -0, 1e400 and a
  // 30-digit integer, all of which must survive being read and written.
  for (
      std::string_view text :
      {R"({"type":"response","id":"x","status_code":-7,"headers":{"A":"1","b":"2"},"body":{"k":[1.50,-0,1e400,"s",null,true]}})",
       R"({"type":"response","id":"","status_code":0,"headers":{},"body":"\u0000\u001f\u007f\"\\/"})",
       R"({"type":"request","id":"i","method":"PATCH","path":"/?q","headers":{"H":"v"},"body":123456789012345678901234567890})",
       R"({"type":"setting","key":"name","value":"tolv-abcd"})"}) {
    const Message first = read_message(text);
    const std::string written = write_message(first);
    // Reading the written text must give a record equal to the first read.
    const Message second = read_message(written);
    EXPECT_TRUE(first == second) << text << "\n" << written;
    // Writing again must give the same bytes, so read then write settles after one pass. The
    // written text is never compared with the original.
    EXPECT_EQ(write_message(second), written);
  }
}

}  // namespace
