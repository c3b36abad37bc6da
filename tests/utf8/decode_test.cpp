#include "utf8/decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shown.hpp"

namespace {

using testing_support::shown;

// One sequence at the start of `text`, as each reading sees it.
struct Case {
  std::string text;
  std::optional<char32_t> pattern;  // read_pattern's code point, when the pattern holds
  std::size_t width;                // its width then
  bool well_formed;                 // decode takes it (the same code point and width)
  std::size_t ill_formed;           // ill_formed_width, when decode does not take it
};

void PrintTo(const Case& c, std::ostream* os) { *os << shown(c.text); }

class Reading : public ::testing::TestWithParam<Case> {};

TEST_P(Reading, FirstSequence) {
  const auto& c = GetParam();
  const UTF8::Char read = UTF8::read_pattern(c.text, 0);
  ASSERT_EQ(static_cast<bool>(read), c.pattern.has_value());
  if (read) {
    EXPECT_EQ(read.code, *c.pattern);
    EXPECT_EQ(read.width, c.width);
  } else {
    EXPECT_EQ(read.width, 0u);
  }
  const UTF8::Char decoded = UTF8::decode(c.text, 0);
  ASSERT_EQ(static_cast<bool>(decoded), c.well_formed);
  if (decoded) {
    EXPECT_EQ(decoded.code, read.code);
    EXPECT_EQ(decoded.width, read.width);
  } else {
    EXPECT_EQ(decoded.width, 0u);
    EXPECT_EQ(UTF8::ill_formed_width(c.text, 0), c.ill_formed);
  }
}

INSTANTIATE_TEST_SUITE_P(WellFormed, Reading,
                         ::testing::Values(Case{std::string(1, '\0'), 0, 1, true, 0},
                                           Case{"\x7F", 0x7F, 1, true, 0},
                                           Case{"\xC2\x80", 0x80, 2, true, 0},
                                           Case{"\xDF\xBF", 0x7FF, 2, true, 0},
                                           Case{"\xE0\xA0\x80", 0x800, 3, true, 0},
                                           Case{"\xED\x9F\xBF", 0xD7FF, 3, true, 0},
                                           Case{"\xEE\x80\x80", 0xE000, 3, true, 0},
                                           Case{"\xEF\xBF\xBF", 0xFFFF, 3, true, 0},
                                           Case{"\xF0\x90\x80\x80", 0x10000, 4, true, 0},
                                           Case{"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, 0},
                                           // Only the first sequence is read.
                                           Case{"\xC3\xA9\xFF", 0xE9, 2, true, 0}));

// The pattern holds but the value is no character: overlong forms, surrogates, code points
// above U+10FFFF. No well-formed sequence starts with the first two bytes of any of them, so
// the ill-formed subpart is the lead alone.
INSTANTIATE_TEST_SUITE_P(PatternOnly, Reading,
                         ::testing::Values(Case{"\xC0\xAF", U'/', 2, false, 1},
                                           Case{"\xC1\xBF", 0x7F, 2, false, 1},
                                           Case{"\xE0\x9F\xBF", 0x7FF, 3, false, 1},
                                           Case{"\xED\xA0\x80", 0xD800, 3, false, 1},
                                           Case{"\xED\xBF\xBF", 0xDFFF, 3, false, 1},
                                           Case{"\xF0\x8F\xBF\xBF", 0xFFFF, 4, false, 1},
                                           Case{"\xF4\x90\x80\x80", 0x110000, 4, false, 1},
                                           Case{"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4, false, 1}));

// The pattern breaks: the maximal subpart is what a well-formed sequence could start with.
INSTANTIATE_TEST_SUITE_P(Broken, Reading,
                         ::testing::Values(Case{"\x80", std::nullopt, 0, false, 1},
                                           Case{"\xBF\xBF", std::nullopt, 0, false, 1},
                                           Case{"\xF8\x88\x80\x80\x80", std::nullopt, 0, false, 1},
                                           Case{"\xFF", std::nullopt, 0, false, 1},
                                           Case{"\xC3", std::nullopt, 0, false, 1},
                                           Case{"\xC3\x61", std::nullopt, 0, false, 1},
                                           Case{"\xE2\x82", std::nullopt, 0, false, 2},
                                           Case{"\xE2\x82\x41", std::nullopt, 0, false, 2},
                                           Case{"\xF0\x9F\x98", std::nullopt, 0, false, 3},
                                           Case{"\xF0\x9F\xC3\xA9", std::nullopt, 0, false, 2},
                                           Case{"\xE0\x80", std::nullopt, 0, false, 1}));

TEST(ReadingAt, CountsFromItsPositionToTheEndOfTheText) {
  const std::string text = "a\xC3\xA9\xE2\x82";
  const UTF8::Char e_acute = UTF8::decode(text, 1);
  EXPECT_EQ(e_acute.code, 0xE9u);
  EXPECT_EQ(e_acute.width, 2u);
  EXPECT_FALSE(UTF8::read_pattern(text, 3));
  EXPECT_EQ(UTF8::ill_formed_width(text, 3), 2u);
  // A sequence cut by the end of a view is cut, whatever bytes follow in memory.
  EXPECT_FALSE(UTF8::decode(std::string_view(text).substr(0, 2), 1));
  EXPECT_EQ(UTF8::ill_formed_width(std::string_view(text).substr(0, 2), 1), 1u);
}

}  // namespace
