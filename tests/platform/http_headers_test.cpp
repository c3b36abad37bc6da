/*
 * Exercises the header container through its public surface: name matching that ignores case and
 * treats '-' and '_' alike, merging of repeated names into one entry, replacement by set, lookups
 * that throw or come back empty, whole-word search, list splitting, and validation of names and
 * values. Parameterized tables drive the name, word and value checks. Where a static helper and a
 * live Headers object can both answer, both are checked against the same row, so lookup and
 * comparison cannot drift apart. add and set validate their input, while add_unchecked stores
 * whatever it is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/headers.hpp"

namespace {

using HTTP::Headers;

struct NamesCase {
  std::string_view a;
  std::string_view b;
  bool equal;
};

class HeaderNames : public ::testing::TestWithParam<NamesCase> {};

// The same pair goes through names_equal and through contains after add_unchecked, so stored
// lookup has to apply the same folding as the static comparison.
TEST_P(HeaderNames, CompareIgnoringCaseAndUnderscore) {
  const auto& [a, b, equal] = GetParam();
  EXPECT_EQ(Headers::names_equal(a, b), equal) << a << " vs " << b;
  Headers headers;
  headers.add_unchecked(a, "v");
  EXPECT_EQ(headers.contains(b), equal) << a << " vs " << b;
}

// "x_a-b" against "X-A_B" shows that '-' and '_' swap in either direction. "Hos" and "Hosts" show
// that a prefix is never a match.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderNames,
    ::testing::Values(NamesCase{"Content-Type", "content-type", true},
                      NamesCase{"CONTENT_TYPE", "content-type", true},
                      NamesCase{"x_a-b", "X-A_B", true}, NamesCase{"Host", "Hos", false},
                      NamesCase{"Host", "Hosts", false}, NamesCase{"a", "b", false},
                      // Only ASCII letters fold; '@' and '`' sit next to 'A' and 'a'.
                      NamesCase{"x@", "x`", false}, NamesCase{"X[", "x{", false}));

// Three adds under differently cased names end in one entry holding "text/html", "text/plain" and
// "" in add order. get joins the values with bare commas, so the empty third value leaves a
// trailing comma. The entry keeps the spelling of its first add, "Accept", and stays ahead of
// "Host".
TEST(Headers, SeveralValuesJoinWithCommaAndKeepFirstPlace) {
  Headers headers;
  headers.add("Accept", "text/html");
  headers.add("Host", "h");
  headers.add("accept", "text/plain");
  headers.add("ACCEPT", "");
  EXPECT_EQ(headers.get("Accept"), "text/html,text/plain,");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.begin()->name, "Accept");
  EXPECT_EQ(headers.begin()->values.size(), 3u);
  EXPECT_EQ((headers.begin() + 1)->name, "Host");
}

// set on an existing name collapses all its values into the given ones but keeps the first
// spelling "A" and the original position. set on a new name appends at the end, which is index 2
// here. set with an empty vector removes the name altogether.
TEST(Headers, SetReplacesEveryValueInPlace) {
  Headers headers;
  headers.add("A", "1");
  headers.add("B", "2");
  headers.add("a", "3");
  headers.set("a", "9");
  EXPECT_EQ(headers.get("A"), "9");
  EXPECT_EQ(headers.begin()->name, "A");
  headers.set("B", std::vector<std::string>{"x", "y"});
  EXPECT_EQ(headers.get("b"), "x,y");
  headers.set("C", "new");
  EXPECT_EQ((headers.begin() + 2)->name, "C");
  headers.set("c", std::vector<std::string>{});
  EXPECT_FALSE(headers.contains("C"));
}

// second views the header's own stored value and is long enough to sit outside small-string
// storage. The expected result therefore requires set to take the new value before it drops the
// old ones.
TEST(Headers, SetToOneOfTheNamesOwnValues) {
  Headers headers;
  headers.add("A", "first");
  headers.add("A", "a value long enough to live outside the string");
  const std::string_view second = (*headers.values("A"))[1];
  headers.set("a", second);
  EXPECT_EQ(headers.get("A"), "a value long enough to live outside the string");
}

// The KeyError message carries the name as the caller spelled it. get_opt and values report
// absence with nullopt and nullptr instead of throwing. erase returns true only when it removed
// something, so the second call returns false.
TEST(Headers, MissingNameIsKeyError) {
  Headers headers;
  headers.add("Host", "h");
  EXPECT_THROW(headers.get("Accept"), HTTP::KeyError);
  try {
    headers.get("X-Name");
    FAIL();
  } catch (const HTTP::KeyError& e) {
    EXPECT_STREQ(e.what(), "Missing header: X-Name");
  }
  EXPECT_EQ(headers.get_opt("Accept"), std::nullopt);
  EXPECT_EQ(headers.values("Accept"), nullptr);
  EXPECT_TRUE(headers.erase("HOST"));
  EXPECT_FALSE(headers.erase("Host"));
  EXPECT_TRUE(headers.empty());
}

struct WordCase {
  std::vector<std::string_view> values;
  std::string_view word;
  bool found;
};

class HeaderWord : public ::testing::TestWithParam<WordCase> {};

// Each table value becomes a separate value of one Connection entry, and the lookup uses a
// lowercase name. Matching ignores case and needs a boundary on each side. Commas, spaces and '_'
// count as boundaries; letters and digits do not. A failed first occurrence does not stop the
// search.
TEST_P(HeaderWord, FindsWholeWordsOnly) {
  const auto& [values, word, found] = GetParam();
  Headers headers;
  for (auto value : values) {
    headers.add("Connection", value);
  }
  EXPECT_EQ(headers.includes_word("connection", word), found) << word;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderWord,
    ::testing::Values(
        WordCase{{"Upgrade"}, "upgrade", true}, WordCase{{"keep-alive, Upgrade"}, "upgrade", true},
        WordCase{{"keep-alive", "UPGRADE"}, "upgrade", true},
        WordCase{{"upgrades"}, "upgrade", false}, WordCase{{"xupgrade"}, "upgrade", false},
        WordCase{{"upgrade2"}, "upgrade", false},
        // A later occurrence still counts when the first one is part of a word.
        WordCase{{"upgradex upgrade"}, "upgrade", true}, WordCase{{"_upgrade_"}, "upgrade", true},
        WordCase{{"close"}, "upgrade", false}, WordCase{{}, "upgrade", false}));

// Comma-separated field values: elements trimmed of spaces and tabs, empty ones skipped.
TEST(FieldLists, ElementsTrimmedAndEmptyOnesSkipped) {
  // Each pair is a list and the elements it should yield. Inner spaces survive, so "a b" stays one
  // element.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> cases = {
      {"chunked", {"chunked"}},
      {" gzip ,\tchunked\t", {"gzip", "chunked"}},
      {", ,a,,b ,", {"a", "b"}},
      {"", {}},
      {" \t ", {}},
      {"a b, c", {"a b", "c"}},
  };
  for (const auto& [list, expected] : cases) {
    std::vector<std::string_view> elements;
    HTTP::for_each_list_element(list, [&](std::string_view e) { elements.push_back(e); });
    EXPECT_EQ(elements, expected) << '"' << list << '"';
  }
}

// The predicate sees each stored name. Length 6 picks out "drop-1" and "Drop-2" whatever their
// case, and the three survivors keep their relative order.
TEST(Headers, EraseIfDropsEveryMatchingNameAndKeepsTheOrder) {
  Headers headers;
  for (const char* name : {"A", "drop-1", "B", "Drop-2", "C"}) {
    headers.add(name, "v");
  }
  headers.erase_if([](std::string_view name) { return name.size() == 6; });
  std::vector<std::string> left;
  for (const auto& entry : headers) {
    left.push_back(entry.name);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"A", "B", "C"}));
}

struct ValueCase {
  std::string value;
  std::string message;  // empty: accepted
};

class HeaderValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(HeaderValue, RefusesControlBytes) {
  const auto& [value, message] = GetParam();
  Headers headers;
  if (message.empty()) {
    EXPECT_NO_THROW(headers.add("X", value));
    EXPECT_EQ(headers.get("X"), value);
    return;
  }
  try {
    headers.set("X", value);
    FAIL() << "accepted " << value;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_FALSE(headers.contains("X")) << "nothing changes on failure";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderValue,
    ::testing::Values(
        ValueCase{"plain value", ""}, ValueCase{"tab\there", ""},
        ValueCase{"caf\xc3\xa9 \x80\xff", ""},
        ValueCase{"a\r\nSet-Cookie: x", "Header content contains invalid character '\\r'"},
        ValueCase{"a\nb", "Header content contains invalid character '\\n'"},
        ValueCase{std::string("a\0b", 3), "Header content contains invalid character '\\u{0}'"},
        ValueCase{"\x08", "Header content contains invalid character '\\u{8}'"},
        ValueCase{"\x1f", "Header content contains invalid character '\\u{1f}'"},
        ValueCase{"\x7f", "Header content contains invalid character '\\u{7f}'"}));

// validate_name accepts letters, digits and the listed punctuation. It refuses the empty name,
// space, colon, CR/LF, parentheses and non-ASCII bytes. add and both set overloads run the check
// and leave the container empty when it fails. add_unchecked skips the check and even stores a
// value containing a newline.
TEST(Headers, NamesMustBeTokens) {
  for (std::string_view good : {"X-Custom", "a!#$%&'*+-.^_`|~09"}) {
    EXPECT_NO_THROW(Headers::validate_name(good)) << good;
  }
  for (std::string_view bad : {"", "Bad Name", "Bad:Name", "X\r\nY", "X(", "caf\xc3\xa9"}) {
    EXPECT_THROW(Headers::validate_name(bad), std::invalid_argument) << bad;
  }
  Headers headers;
  EXPECT_THROW(headers.add("a b", "v"), std::invalid_argument);
  EXPECT_THROW(headers.set("a\nb", std::vector<std::string>{"v"}), std::invalid_argument);
  EXPECT_TRUE(headers.empty());
  headers.add_unchecked("Whatever", "x\ny");
  EXPECT_EQ(headers.get("whatever"), "x\ny");
}

}  // namespace
