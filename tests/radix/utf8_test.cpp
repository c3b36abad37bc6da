#include "radix/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct WidthCase {
  std::string text;
  std::size_t width;
};

void PrintTo(const WidthCase& c, std::ostream* os) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char ch : c.text) {
    const auto byte = static_cast<unsigned char>(ch);
    *os << "x" << HEX[byte >> 4] << HEX[byte & 0xF];
  }
}

class CharWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(CharWidth, OfTheFirstCharacter) {
  const auto& [text, width] = GetParam();
  EXPECT_EQ(Radix::Utf8::char_width(text, 0), width) << ::testing::PrintToString(text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CharWidth,
    ::testing::Values(WidthCase{"a", 1}, WidthCase{"\xC3\xA9", 2}, WidthCase{"\xE2\x82\xAC", 3},
                      WidthCase{"\xF0\x9F\x98\x80", 4},
                      // Not well formed: each reads as one character of one byte.
                      WidthCase{"\x80", 1},      // stray continuation
                      WidthCase{"\xC3", 1},      // truncated
                      WidthCase{"\xE2\x82", 1},  // truncated
                      WidthCase{"\xC3"
                                "a",
                                1},                      // lead without continuation
                      WidthCase{"\xC0\xAF", 1},          // overlong "/"
                      WidthCase{"\xE0\x80\xAF", 1},      // overlong "/"
                      WidthCase{"\xED\xA0\x80", 1},      // surrogate
                      WidthCase{"\xF4\x90\x80\x80", 1},  // above U+10FFFF
                      WidthCase{"\xFF", 1}));

TEST(Utf8, CommonPrefixEndsOnACharacterBoundary) {
  EXPECT_EQ(Radix::Utf8::common_prefix("/\xC3\xA9", "/\xC3\xA8"), 1u);
  EXPECT_EQ(Radix::Utf8::common_prefix("/\xC3\xA9x", "/\xC3\xA9y"), 3u);
  EXPECT_EQ(Radix::Utf8::common_prefix("abc", "abc"), 3u);
  EXPECT_EQ(Radix::Utf8::common_prefix("", "abc"), 0u);
  // A stray byte and the lead of a whole character are different characters.
  EXPECT_EQ(Radix::Utf8::common_prefix("a\xC3", "a\xC3\xA9"), 1u);
}

}  // namespace
