/*
 * Tests the command-line helpers: trimming of ASCII and Unicode separators, parsing of severity
 * names and 32-bit integers, the order of the option parser's callbacks, and the layout of its
 * help text. Each pure helper is checked against a table of inputs. The parser is driven through
 * Recorder, whose handlers append one tag per call to a single list, so a whole parse reduces to
 * one comma-joined string to compare. Case names come from PrintTo through testing_support::shown,
 * so each shows its input.
 */
#include "platform/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shown.hpp"

namespace {

using testing_support::shown;

// An input and what must remain of it after trimming.
struct StripCase {
  std::string_view input;
  std::string_view expected;
};
// Each case's test name shows its input.
void PrintTo(const StripCase& c, std::ostream* os) { *os << shown(c.input); }

class Strip : public ::testing::TestWithParam<StripCase> {};

TEST_P(Strip, RemovesAsciiAndUnicodeSeparatorsAtBothEnds) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(Options::strip(input), expected) << "input: '" << input << "'";
}

// Only separators at the two ends go; inner spaces stay, and an input of separators alone becomes
// empty. A separator code point is recognised only when its UTF-8 sequence is complete: a cut-off
// sequence at either end is kept, and so is everything inside it, while ASCII spaces around a lone
// stray byte are still removed.
INSTANTIATE_TEST_SUITE_P(Table, Strip,
                         ::testing::Values(StripCase{" 8080 ", "8080"},
                                           StripCase{"\t\n\v\f\r8080\r\n", "8080"},
                                           StripCase{"\u00a0\u2003x\u3000\u202f", "x"},
                                           StripCase{"\u2028x\u2029\u205f\u1680", "x"},
                                           StripCase{"a b", "a b"}, StripCase{"", ""},
                                           StripCase{" \u00a0 ", ""},
                                           // Next line and zero width space are no separators.
                                           StripCase{"\u0085x\u200b", "\u0085x\u200b"},
                                           // Malformed UTF-8 is kept as it is.
                                           StripCase{"\xc2 x \xe3\x80", "\xc2 x \xe3\x80"},
                                           StripCase{" \xff ", "\xff"}));

// A nullopt expectation means the input must be rejected.
struct SeverityCase {
  std::string_view input;
  std::optional<Log::Severity> expected;
};
void PrintTo(const SeverityCase& c, std::ostream* os) { *os << shown(c.input); }

class ReadSeverity : public ::testing::TestWithParam<SeverityCase> {};

TEST_P(ReadSeverity, Reads) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(Options::read_severity(input), expected) << "input: '" << input << "'";
}

using S = Log::Severity;

// Names match case-insensitively, and one or more underscores may sit between letters or after the
// last one, but never first. Only the exact names pass. Surrounding spaces, a longer word, an
// empty string, a stray byte and non-ASCII letters other than the dotless i all give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadSeverity,
    ::testing::Values(SeverityCase{"WARN", S::Warn}, SeverityCase{"Warn", S::Warn},
                      SeverityCase{"w_a_r_n", S::Warn}, SeverityCase{"warn_", S::Warn},
                      SeverityCase{"w__arn", S::Warn}, SeverityCase{"no_tice", S::Notice},
                      SeverityCase{"trace", S::Trace}, SeverityCase{"DeBuG", S::Debug},
                      SeverityCase{"info", S::Info}, SeverityCase{"error", S::Error},
                      SeverityCase{"FATAL", S::Fatal}, SeverityCase{"none", S::None},
                      // A dotless i is upper-cased to I where the rule raises a letter.
                      SeverityCase{"\u0131nfo", S::Info}, SeverityCase{"not_\u0131ce", S::Notice},
                      SeverityCase{"no\u0131ce", std::nullopt}, SeverityCase{"_warn", std::nullopt},
                      SeverityCase{" warn", std::nullopt}, SeverityCase{"warn ", std::nullopt},
                      SeverityCase{"", std::nullopt}, SeverityCase{"_", std::nullopt},
                      SeverityCase{"warning", std::nullopt},
                      SeverityCase{"w\u00e4rn", std::nullopt},
                      SeverityCase{"\xffinfo", std::nullopt}));

// A nullopt expectation marks a rejected input; otherwise the exact value must come back.
struct IntCase {
  std::string_view input;
  std::optional<std::int32_t> expected;
};
void PrintTo(const IntCase& c, std::ostream* os) { *os << shown(c.input); }

class ReadInt32 : public ::testing::TestWithParam<IntCase> {};

TEST_P(ReadInt32, Reads) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(Options::read_int32(input), expected) << "input: '" << input << "'";
}

// Accepts one optional sign, ASCII digits and any number of leading zeros. The range is checked
// exactly: 2147483647 and -2147483648 pass, one past either end fails, and so does a twenty-digit
// number that would not fit even 64 bits. Anything else fails as a whole: digit separators, hex,
// blanks, a decimal point, non-ASCII digits, and a bare or doubled sign.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadInt32,
    ::testing::Values(IntCase{"8080", 8080}, IntCase{"+8080", 8080}, IntCase{"08080", 8080},
                      IntCase{"-1", -1}, IntCase{"0", 0}, IntCase{"-0", 0},
                      IntCase{"2147483647", 2147483647}, IntCase{"-2147483648", INT32_MIN},
                      IntCase{"00000000000000000000042", 42}, IntCase{"2147483648", std::nullopt},
                      IntCase{"-2147483649", std::nullopt},
                      IntCase{"99999999999999999999", std::nullopt}, IntCase{"8_080", std::nullopt},
                      IntCase{"0x1f90", std::nullopt}, IntCase{"=8080", std::nullopt},
                      IntCase{"", std::nullopt}, IntCase{"+", std::nullopt},
                      IntCase{"-", std::nullopt}, IntCase{"+-1", std::nullopt},
                      IntCase{" 1", std::nullopt}, IntCase{"1.0", std::nullopt},
                      IntCase{"\u0661", std::nullopt}));

// A parser with one option of each shape that records what the parsing calls, in order.
class Recorder {
 public:
  // Registers one option with short and long value forms, one valueless flag, one long-only valued
  // option and the three callbacks; each handler records a tag with what it got. The handlers
  // capture this, so a Recorder must stay where it was built while its parser is used.
  Recorder() {
    parser.banner("Usage: probe");
    parser.on("-a A", "--alpha=A", "Alpha",
              [this](const std::string& v) { events.push_back("a(" + v + ")"); });
    parser.on("-f", "--flag", "Flag",
              [this](const std::string& v) { events.push_back("f(" + v + ")"); });
    parser.on("--long-only=X", "Long",
              [this](const std::string& v) { events.push_back("l(" + v + ")"); });
    // Gets the arguments left over before and after a "--". The table shows it is called once per
    // parse, after every handler and missing-value report and before the invalid-option reports.
    parser.unknown_args([this](const auto& before, const auto& after) {
      events.push_back("left[" + join(before) + "|" + join(after) + "]");
    });
    parser.missing_option(
        [this](const std::string& flag) { events.push_back("missing(" + flag + ")"); });
    parser.invalid_option(
        [this](const std::string& arg) { events.push_back("invalid(" + arg + ")"); });
  }

  // Joins with commas. An empty list gives an empty string, and an empty item still gets its
  // comma, as the "" argument in the table shows.
  static std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& item : list) {
      out += (out.empty() ? "" : ",") + item;
    }
    return out;
  }

  Options::Parser parser;
  // Tags in call order, such as a(1) or missing(-a).
  std::vector<std::string> events;
};

struct ParseCase {
  std::vector<std::string> arguments;
  std::string_view events;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << shown(c.arguments); }

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, CallsHandlersAndCallbacksInOrder) {
  const auto& [arguments, expected] = GetParam();
  Recorder recorder;
  recorder.parser.parse(arguments);
  EXPECT_EQ(Recorder::join(recorder.events), expected)
      << "arguments: " << Recorder::join(arguments);
}

// A value may come in the next argument, glued to a short flag, or after '=' on a long one, and is
// taken even when it looks like a flag. A valueless flag given a value is left over, as is any
// undeclared or non-option argument. Each leftover that starts with a dash, other than a lone "-",
// is then reported as invalid. A missing value is reported during the walk, and "--" stops
// parsing, passing everything after it through untouched, later "--" included.
INSTANTIATE_TEST_SUITE_P(
    Table, Parse,
    ::testing::Values(
        ParseCase{{}, "left[|]"},
        ParseCase{{"-a", "1", "--alpha", "2", "-a3", "--alpha=4", "--alpha="},
                  "a(1),a(2),a(3),a(4),a(),left[|]"},
        // A value is taken whatever it looks like.
        ParseCase{{"-a", "-f", "--alpha", "--"}, "a(-f),a(--),left[|]"},
        ParseCase{{"--alpha=x=y", "-a=z"}, "a(x=y),a(=z),left[|]"},
        ParseCase{{"--long-only", "v", "--long-only=w"}, "l(v),l(w),left[|]"},
        // A flag that takes no value, given one, is left over; so is everything undeclared.
        ParseCase{{"-f", "--flag", "-fx", "--flag=", "--flag=1"},
                  "f(),f(),left[-fx,--flag=,--flag=1|],invalid(-fx),invalid(--flag=),"
                  "invalid(--flag=1)"},
        ParseCase{{"word", "-", "", "-F", "--ALPHA", "-z1"},
                  "left[word,-,,-F,--ALPHA,-z1|],invalid(-F),invalid(--ALPHA),invalid(-z1)"},
        // A missing value is reported at once; later arguments are still taken.
        ParseCase{{"-q", "-a"}, "missing(-a),left[-q|],invalid(-q)"},
        ParseCase{{"--alpha"}, "missing(--alpha),left[|]"},
        ParseCase{{"--long-only"}, "missing(--long-only),left[|]"},
        // "--" ends the parsing; what follows is handed over, not parsed.
        ParseCase{{"x", "--", "-f", "--bogus", "--"}, "left[x|-f,--bogus,--]"},
        ParseCase{{"--", "-a"}, "left[|-a]"}, ParseCase{{"-f", "--", "-f"}, "f(),left[|-f]"}));

// Flags start four spaces in and descriptions at column 37, so flag text of up to 32 characters
// plus one space shares a line with its description; longer text pushes the description to the
// next line. Widths count UTF-8 characters, not bytes, and each line of a multi-line description
// is indented to that column.
TEST(Help, LaysOutFlagsInColumnsCountingCharacters) {
  Options::Parser parser;
  parser.banner("Usage: probe [OPTIONS]");
  parser.separator("Options");
  parser.on("-s S", "--short=S", "Short", [](const std::string&) {});
  // 32 characters: still fits before the description column.
  parser.on("--thirty-two-characters-long=XYZ", "Fits", [](const std::string&) {});
  // 33 characters: stands alone.
  parser.on("--thirty-three-characters-long=XY", "Alone\nsecond line", [](const std::string&) {});
  // Nine characters but eleven bytes.
  parser.on("--naïve=é", "Wide", [](const std::string&) {});
  // Its two trailing spaces end the help exactly as given: nothing is added after the final
  // separator.
  parser.separator("Tail\n  ");
  EXPECT_EQ(parser.help(),
            "Usage: probe [OPTIONS]\n"
            "Options\n"
            "    -s S, --short=S                  Short\n"
            "    --thirty-two-characters-long=XYZ Fits\n"
            "    --thirty-three-characters-long=XY\n"
            "                                     Alone\n"
            "                                     second line\n"
            "    --naïve=é                        Wide\n"
            "Tail\n"
            "  ");
}

// With nothing but a banner, the help is that banner plus its line break.
TEST(Help, BannerAloneEndsWithItsLineBreak) {
  Options::Parser parser;
  parser.banner("Usage: probe");
  EXPECT_EQ(parser.help(), "Usage: probe\n");
}

}  // namespace
