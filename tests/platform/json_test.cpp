/*
 * Tests the JSON library's string writer, number handling, parser and nesting limits through its
 * public calls. The main calls are write_string, write, parse, Value::number, number_text and
 * find. Helpers build inputs: nested_arrays gives text of a chosen depth, nested_value builds the
 * same depth as a Value, and written wraps write_string in a fresh string. Table suites feed cases
 * through GetParam, while other tests sweep every control byte, move special bytes through each
 * offset, or write seeded random bytes. Several tests read the writer's output back with the
 * strict parser to prove it is accepted.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using JSON::Value;

// UTF-8 bytes of U+FFFD, searched for in writer output to tell whether any input bytes were
// replaced.
constexpr std::string_view FFFD = "\xEF\xBF\xBD";

// For example, levels 3 gives "[[[]]]", which is three levels of nesting.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The result has `levels` containers: an empty array wrapped in levels-1 single-member objects
// keyed "k". For example, levels 3 gives {"k":{"k":[]}}. Both 0 and 1 give the bare array, since
// the loop starts at 1.
Value nested_value(std::size_t levels) {
  Value value = Value::Array{};
  for (std::size_t i = 1; i < levels; ++i) {
    value = Value::Object{{"k", std::move(value)}};
  }
  return value;
}

// The writer appends to an empty string, so the result holds only the quoted text, quotes
// included.
std::string written(std::string_view text) {
  std::string out;
  JSON::write_string(text, out);
  return out;
}

// `text` in double quotes. Appended rather than `"\"" + text`: g++ 12 at -O3 reports a false
// -Wrestrict overlap for a literal prepended to a string.
std::string in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

TEST(JsonWriteString, EveryControlCharacterAndDelete) {
  // Index i is the character U+00i.
  constexpr std::string_view EXPECTED[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 0x20; ++c) {
    const std::string input(1, static_cast<char>(c));
    EXPECT_EQ(written(input), in_quotes(EXPECTED[c])) << "character " << c;
  }
  // Delete lies outside the control range tested above but is still escaped.
  EXPECT_EQ(written("\x7F"), "\"\\u007f\"");
}

// The WrittenExactly test adds the quotes around `expected` itself.
struct StringCase {
  std::string_view input;
  std::string_view expected;  // between the quotes
};

class JsonStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStrings, WrittenExactly) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(written(input), "\"" + std::string(expected) + "\"");
}

// Only the quote, the backslash and control characters get escapes. Slash, "</script>", space,
// tilde and well-formed multibyte text pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonStrings,
    ::testing::Values(StringCase{"", ""}, StringCase{"plain text", "plain text"},
                      StringCase{"say \"hi\"", "say \\\"hi\\\""},
                      StringCase{"C:\\dir", "C:\\\\dir"},
                      StringCase{"a/b</script>", "a/b</script>"}, StringCase{"~ \x20", "~  "},
                      StringCase{"caf\xC3\xA9", "caf\xC3\xA9"},
                      StringCase{"\xE2\x80\xA8", "\xE2\x80\xA8"},
                      StringCase{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      StringCase{"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
                      StringCase{"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      StringCase{"line\r\nnext\tcol", "line\\r\\nnext\\tcol"}));

// Each maximal ill-formed subsequence becomes one U+FFFD, the rest stays as it is.
class JsonInvalidUtf8 : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonInvalidUtf8, WrittenAsReplacementCharacter) {
  const auto& [input, expected] = GetParam();
  const std::string out = written(input);
  EXPECT_EQ(out, "\"" + std::string(expected) + "\"");
  // The output must be readable by a strict reader.
  EXPECT_NO_THROW(JSON::parse(out));
}

// R holds the replacement bytes, so expected strings are built by literal concatenation; it is
// undefined after the table.
#define R "\xEF\xBF\xBD"
// The count of R in each expected string is the number of pieces its input splits into. A
// truncated sequence at the end, as in "a\xC3", gives one replacement. Bytes after a replacement
// are still escaped normally, as the quote and 0x01 case shows.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonInvalidUtf8,
    ::testing::Values(StringCase{"\x80", R}, StringCase{"\xFF", R}, StringCase{"a\xC3", "a" R},
                      StringCase{"\xE2\x82"
                                 "A",
                                 R "A"},
                      StringCase{"\xC0\xAF", R R}, StringCase{"\xE0\x80\xAF", R R R},
                      StringCase{"\xED\xA0\x80", R R R}, StringCase{"\xF4\x90\x80\x80", R R R R},
                      StringCase{"\xF5", R}, StringCase{"\xF0\x9F\x98", R},
                      StringCase{"\xE2\x82\xAC\x80", "\xE2\x82\xAC" R},
                      StringCase{"\xFF\"\x01", R "\\\"\\u0001"},
                      StringCase{"\x89PNG\r\n\x1A\n", R "PNG\\r\\n\\u001a\\n"}));
#undef R

TEST(JsonWriteString, SpecialByteAnywhereInALongPlainRun) {
  // Plain runs are scanned in words: a special byte at any offset must still be seen.
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  // Besides control bytes, the quote, backslash, delete and bytes from 0x80 up each have to
  // interrupt a plain run.
  std::vector<int> specials = {'"', '\\', 0x7F, 0x80, 0xC3, 0xFF};
  for (int c = 0; c < 0x20; ++c) {
    specials.push_back(c);
  }
  for (int special : specials) {
    const std::string alone = written(std::string(1, static_cast<char>(special)));
    // The escape is taken from the writer itself by stripping the quotes, so this test checks only
    // that position does not change it.
    const std::string escaped = alone.substr(1, alone.size() - 2);
    // `at` runs from 0 to 24 inclusive, so the byte lands before, inside and after the 24-byte
    // run.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string input = plain;
      input.insert(at, 1, static_cast<char>(special));
      const std::string expected = in_quotes(plain.substr(0, at) + escaped + plain.substr(at));
      ASSERT_EQ(written(input), expected) << "byte " << special << " at " << at;
    }
  }
}

TEST(JsonWriteString, AnyBytesGiveTextAStrictReaderTakesBack) {
  // Seed 7 makes all 2000 rounds identical on every run; inputs are 0 to 40 bytes long.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    for (int i = length(random); i > 0; --i) {
      input += static_cast<char>(byte(random));
    }
    const std::string out = written(input);
    Value back;
    ASSERT_NO_THROW(back = JSON::parse(out)) << out;
    // Only ill-formed sequences change; valid text comes back as it was.
    if (out.find(FFFD) == std::string::npos) {
      EXPECT_EQ(back.as_string(), input);
    }
  }
}

struct NumberCase {
  std::string_view text;
};

class JsonNumbers : public ::testing::TestWithParam<NumberCase> {};

// A reader or writer that goes through double or int64 changes every one of these.
TEST_P(JsonNumbers, KeepTheirTextThroughReadAndWrite) {
  // Each number is checked alone, inside a two-element array, and with surrounding spaces, which
  // number_text must not keep.
  const std::string text(GetParam().text);
  EXPECT_EQ(JSON::write(JSON::parse(text)), text);
  const std::string list = "[" + text + "," + text + "]";
  EXPECT_EQ(JSON::write(JSON::parse(list)), list);
  EXPECT_EQ(JSON::parse(" " + text + " ").number_text(), text);
}

// The cases reach beyond int64 and uint64 and past double precision. They also keep a trailing
// zero in "2.50", an exponent's case and sign in "-1E+2", and "-0" as written.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonNumbers,
    ::testing::Values(NumberCase{"12345678901234567890123"}, NumberCase{"0.1000000000000000000001"},
                      NumberCase{"18446744073709551616"}, NumberCase{"-9223372036854775809"},
                      NumberCase{"9007199254740993"}, NumberCase{"1e400"}, NumberCase{"-1E+2"},
                      NumberCase{"2.50"}, NumberCase{"-0"}, NumberCase{"0"}));

TEST(JsonValue, NumberFromTextIsChecked) {
  // Value::number on text accepts exactly JSON number grammar. Leading zeros, missing digits, a
  // plus sign, hex, NaN or any whitespace throw invalid_argument.
  for (std::string_view good : {"0", "-0", "10", "1.5", "1e5", "1E-5", "-0.0e+0"}) {
    EXPECT_EQ(Value::number(good).number_text(), good);
  }
  for (std::string_view bad :
       {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x10", "NaN", "1 ", " 1", "1.2.3", "--1"}) {
    EXPECT_THROW(Value::number(bad), std::invalid_argument) << "'" << bad << "'";
  }
}

TEST(JsonValue, NumberFromDoubleReadsBackAsTheSameDouble) {
  // A double becomes short text that reads back as the same double. -2.0 has no fraction, and
  // 1e100 is written "1e+100". Infinity throws.
  EXPECT_EQ(Value::number(0.1).number_text(), "0.1");
  EXPECT_EQ(Value::number(-2.0).number_text(), "-2");
  EXPECT_EQ(Value::number(1e100).number_text(), "1e+100");
  EXPECT_THROW(Value::number(1.0 / 0.0), std::invalid_argument);
  // The minimum is spelled as minus max minus one because the literal 9223372036854775808 does not
  // fit in int64.
  EXPECT_EQ(Value(std::int64_t{-9223372036854775807 - 1}).number_text(), "-9223372036854775808");
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615ULL}).number_text(), "18446744073709551615");
}

TEST(JsonValue, IntegerMeansNoFractionAndNoExponent) {
  // is_integer judges the text: any '.' or exponent rules it out even for whole values like
  // "200.0", and digit count is unbounded.
  EXPECT_TRUE(Value::number("-12").is_integer());
  EXPECT_TRUE(Value::number("123456789012345678901234567890").is_integer());
  EXPECT_FALSE(Value::number("200.0").is_integer());
  EXPECT_FALSE(Value::number("2e2").is_integer());
  // This Value holds a string, not a number, so it is never an integer.
  EXPECT_FALSE(Value("200").is_integer());
}

TEST(JsonParse, CompactsAndKeepsMemberOrderAndDuplicates) {
  const Value value = JSON::parse(
      " \r\n\t{ \"b\" : [ 1 , true , null , \"x\" ] , \"a\" : { } ,"
      " \"b\" : false } \n");
  // Whitespace is dropped, members keep input order, and both "b" members survive.
  EXPECT_EQ(JSON::write(value), R"({"b":[1,true,null,"x"],"a":{},"b":false})");
  ASSERT_NE(value.find("b"), nullptr);
  EXPECT_EQ(*value.find("b"), Value(false));  // the later member
  EXPECT_EQ(value.find("c"), nullptr);
}

TEST(JsonParse, DecodesEscapes) {
  // The length 11 is passed because the expected text contains a NUL byte, where the char pointer
  // constructor would stop.
  EXPECT_EQ(JSON::parse(R"("\u00e9\/\"\\\b\f\n\r\t\u0000")").as_string(),
            std::string("\xC3\xA9/\"\\\b\f\n\r\t\0", 11));
  // A surrogate pair of escapes decodes to one four-byte UTF-8 sequence.
  EXPECT_EQ(JSON::parse(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
  // Read then written again: escapes come out by the writer's rules.
  EXPECT_EQ(JSON::write(JSON::parse(R"("\u0041\u001F\u007F\/")")), R"("A\u001f\u007f/")");
}

// The reader keeps its work space between documents: a text that fails halfway through a
// string, key or number the parser hands over in parts must leave nothing for the next one.
TEST(JsonParse, AFailedTextLeavesNothingToTheNext) {
  for (std::string_view failing :
       {"\"ab\\n", "[\"ab\\ncd", "{\"k\\n", "[1,\"x\\u00", "\"ab\\nc\x01\""}) {
    EXPECT_THROW(JSON::parse(failing), JSON::ParseError) << failing;
    // The key and value both use escapes, so leftover pieces from the failed text would show up in
    // the written result.
    const Value next = JSON::parse(R"({"k\u0041":"c\nd"})");
    EXPECT_EQ(JSON::write(next), R"({"kA":"c\nd"})") << "after " << failing;
  }
}

class JsonParseErrors : public ::testing::TestWithParam<std::string_view> {};

TEST_P(JsonParseErrors, Fail) {
  EXPECT_THROW(JSON::parse(GetParam()), JSON::ParseError) << "'" << GetParam() << "'";
}

// The cases cover trailing content, trailing commas, single quotes, comments, a raw control byte,
// a lone surrogate escape, an unknown escape, a member without a value and a missing comma. The
// last case is a NUL after a number, given with an explicit length 2.
INSTANTIATE_TEST_SUITE_P(Table, JsonParseErrors,
                         ::testing::Values("", " ", "{", "{} x", "{}{}", "[1,]", "{\"a\":1,}",
                                           "{'a':1}", "nul", "01", "1.", "NaN", "/*c*/1",
                                           "[1] // c", "\"a\x01\"", "\"\xFF\"", "\"\xED\xA0\x80\"",
                                           "\"\\ud800\"", "\"\\x41\"", "{\"a\"}", "[1 2]",
                                           std::string_view("1\0", 2)));

TEST(JsonNesting, ReadingAllowsTheLimitAndFailsOneLevelMore) {
  // Depth equal to the limit passes and one more throws NestingError. A write at the limit must
  // equal the write with the default limit.
  for (std::size_t limit : {1U, 2U, 98U, 99U}) {
    EXPECT_NO_THROW(JSON::parse(nested_arrays(limit), limit)) << limit;
    EXPECT_THROW(JSON::parse(nested_arrays(limit + 1), limit), JSON::NestingError) << limit;
    EXPECT_EQ(JSON::write(nested_value(limit), limit), JSON::write(nested_value(limit)));
    EXPECT_THROW(JSON::write(nested_value(limit + 1), limit), JSON::NestingError) << limit;
  }
  // Scalars take no level.
  EXPECT_NO_THROW(JSON::parse("\"x\"", 0));
  EXPECT_NO_THROW(JSON::write(Value(1), 0));
  // Limit 0 still allows a scalar, but an empty object takes one level and fails.
  EXPECT_THROW(JSON::write(Value::Object{}, 0), JSON::NestingError);
}

TEST(JsonNesting, DefaultLimitIsNinetyNine) {
  EXPECT_NO_THROW(JSON::parse(nested_arrays(99)));
  EXPECT_THROW(JSON::parse(nested_arrays(100)), JSON::NestingError);
  EXPECT_NO_THROW(JSON::write(nested_value(99)));
  EXPECT_THROW(JSON::write(nested_value(100)), JSON::NestingError);
  // A failed write leaves what came before and a partial text, nothing else.
  std::string out = "head:";
  EXPECT_THROW(JSON::write(nested_value(100), out), JSON::NestingError);
  // rfind starting at 0 checks that "head:" is still the prefix.
  EXPECT_EQ(out.rfind("head:", 0), 0U);
  EXPECT_EQ(out.find('\0'), std::string::npos);
  // The bound is the 5-byte prefix plus the full depth-99 text plus slack, so a failed write stops
  // near the limit.
  EXPECT_LT(out.size(), 5 + JSON::write(nested_value(99)).size() + 10);
  // Writing appends to what is there.
  out = "head:";
  JSON::write(JSON::parse("[1,\"x\"]"), out);
  EXPECT_EQ(out, "head:[1,\"x\"]");
  // Far deeper than any limit: fails cleanly, without exhausting the stack.
  EXPECT_THROW(JSON::parse(nested_arrays(100000)), JSON::NestingError);
}

}  // namespace
