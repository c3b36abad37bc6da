/*
 * Tests a radix tree of string payloads: how a node classifies its key into a kind and a priority,
 * how adds split nodes and order siblings, which adds are refused, and what find returns. Most
 * tests build a tree with tree_of, whose payloads equal their keys, and then compare either
 * shape's text rendering of the whole tree or a find's payload and parameters against table cases.
 * The three parameterized suites each have a PrintTo, so gtest names their cases in readable
 * ASCII.
 */
#include "radix/tree.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Tree = Radix::Tree<std::string>;
using Node = Tree::Node;
using Param = std::pair<std::string, std::string>;

// Each key's payload is the key itself, so a found payload names the key that matched.
Tree tree_of(const std::vector<std::string>& keys) {
  Tree tree;
  for (const auto& key : keys) {
    // Keys go in list order, which matters: siblings of equal kind and priority keep the order
    // they were added in.
    tree.add(key, key);
  }
  return tree;
}

// "key=payload(child,child)": the whole shape of a subtree, children in stored order.
std::string shape(const Node& node) {
  std::string out = "'" + node.key() + "'";
  if (node.payload()) {
    out += "=" + *node.payload();
  }
  if (!node.children().empty()) {
    out += "(";
    for (std::size_t i = 0; i < node.children().size(); ++i) {
      // Recursion renders the whole subtree; a comma goes before every child but the first.
      out += (i ? "," : "") + shape(node.children()[i]);
    }
    out += ")";
  }
  return out;
}

std::vector<Param> params_of(const Tree::Result& result) {
  // Copies the parameter range into a vector so EXPECT_EQ can compare it with a table's expected
  // pairs.
  return {result.params().begin(), result.params().end()};
}

// Bytes outside printable ASCII as %XX, so case names stay plain text.
std::string printable(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, control bytes and every byte above 0x7E are escaped. Example: 0xC3 gives HEX[0xC] and
    // HEX[3], so "%C3".
    if (byte < 0x21 || byte > 0x7E) {
      out += "%";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Three of these keys start with "P", so the tree groups them under a shared "P" node.
const std::vector<std::string> SEVEN = {"/GET/*",   "/POST/*", "/PUT/*",    "/DELETE/*",
                                        "/PATCH/*", "/HEAD/*", "/OPTIONS/*"};

TEST(RadixTree, NewTreeHasAPlaceholderRootAndFindsNothing) {
  const Tree tree;
  EXPECT_TRUE(tree.root().placeholder());
  EXPECT_EQ(tree.root().key(), "");
  EXPECT_EQ(tree.root().kind(), Radix::Kind::Normal);
  EXPECT_EQ(tree.root().priority(), 0);
  EXPECT_FALSE(tree.root().payload());
  EXPECT_TRUE(tree.root().children().empty());
  // The empty path is included, so a placeholder root with an empty key must not match it.
  for (const char* path : {"", "/", "/a", "//"}) {
    const auto result = tree.find(path);
    EXPECT_FALSE(result.found()) << "path '" << path << "'";
    EXPECT_TRUE(result.params().empty()) << "path '" << path << "'";
  }
}

// The kind and priority a node should derive from its key alone.
struct PriorityCase {
  std::string key;
  Radix::Kind kind;
  std::int32_t priority;
};

void PrintTo(const PriorityCase& c, std::ostream* os) { *os << "key=" << printable(c.key); }

class ComputePriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(ComputePriority, KindAndPriorityOfAKey) {
  const auto& [key, kind, priority] = GetParam();
  const Node node(key);
  EXPECT_EQ(node.kind(), kind) << "key '" << key << "'";
  EXPECT_EQ(node.priority(), priority) << "key '" << key << "'";
}

// The cases show that the first ':' or '*' decides the kind and that priority counts the bytes
// before it, or the whole key if there is none. Example: "a*b:c" is Glob with 1, and
// "\xC3\xA9t\xC3\xA9" counts five bytes, not three characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ComputePriority,
    ::testing::Values(PriorityCase{"GET/*", Radix::Kind::Glob, 4},
                      PriorityCase{"/ws/socket/", Radix::Kind::Normal, 11},
                      PriorityCase{":id/edit", Radix::Kind::Named, 0},
                      PriorityCase{"", Radix::Kind::Normal, 0},
                      PriorityCase{"a*b:c", Radix::Kind::Glob, 1},  // the first marker decides
                      PriorityCase{"ab:c*d", Radix::Kind::Named, 2},
                      PriorityCase{"\xC3\xA9t\xC3\xA9", Radix::Kind::Normal, 5},  // bytes
                      PriorityCase{"\xC3\xA9:x", Radix::Kind::Named, 2}));

TEST(RadixTree, ChangingAKeyRecomputesKindAndPriority) {
  Node node("GET/*");
  node.set_key("/users");
  EXPECT_EQ(node.kind(), Radix::Kind::Normal);
  // "/users" has no marker, so its priority is all six bytes.
  EXPECT_EQ(node.priority(), 6);
  node.set_key(":id");
  EXPECT_EQ(node.kind(), Radix::Kind::Named);
  EXPECT_EQ(node.priority(), 0);
}

TEST(RadixTree, FirstAddReplacesThePlaceholderAndTheSecondSplitsTheRoot) {
  Tree tree;
  tree.add("/GET/*", "get");
  EXPECT_FALSE(tree.root().placeholder());
  EXPECT_EQ(tree.root().kind(), Radix::Kind::Glob);
  // The priority is 5, the bytes of "/GET/" before the '*'.
  EXPECT_EQ(tree.root().priority(), 5);
  EXPECT_EQ(shape(tree.root()), "'/GET/*'=get");

  tree.add("/POST/*", "post");
  EXPECT_EQ(tree.root().kind(), Radix::Kind::Normal);
  EXPECT_EQ(tree.root().priority(), 1);
  EXPECT_EQ(shape(tree.root()), "'/'('POST/*'=post,'GET/*'=get)");
}

TEST(RadixTree, SevenMethodRoutesGiveTheDocumentedShape) {
  const Tree tree = tree_of(SEVEN);
  // 'P' is Normal, so it comes before the Glob siblings, which then go by priority: OPTIONS 8,
  // DELETE 7, HEAD 5, GET 4. Under 'P' the order is ATCH 5, OST 4, UT 3.
  EXPECT_EQ(shape(tree.root()),
            "'/'('P'('ATCH/*'=/PATCH/*,'OST/*'=/POST/*,'UT/*'=/PUT/*),'OPTIONS/*'=/OPTIONS/*,"
            "'DELETE/*'=/DELETE/*,'HEAD/*'=/HEAD/*,'GET/*'=/GET/*)");
}

TEST(RadixTree, ChildOrderIsKindThenLongerLiteralFirstAndStableAmongEquals) {
  // "n" and "m" are equal in kind and priority: the one added first stays first.
  const Tree tree =
      tree_of({"/x/*g", "/x/:p", "/x/w*v", "/x/q:r", "/x/zz", "/x/n", "/x/abc", "/x/m"});
  // Normal children come first, then Named, then Glob, and within each kind higher priority goes
  // first: abc 3, zz 2, n 1, m 1; then q:r 1, :p 0; then w*v 1, *g 0.
  EXPECT_EQ(shape(tree.root()),
            "'/x/'('abc'=/x/abc,'zz'=/x/zz,'n'=/x/n,'m'=/x/m,'q:r'=/x/q:r,':p'=/x/:p,"
            "'w*v'=/x/w*v,'*g'=/x/*g)");
}

TEST(RadixTree, SplitsKeepPayloadsAndChildrenOfTheSplitNode) {
  const Tree tree = tree_of({"/users/new", "/users/:identifier", "/users/:id/edit"});
  // The ':id' node made by the split holds no payload; 'entifier' keeps the old payload, and
  // '/edit' is added beside it.
  EXPECT_EQ(shape(tree.root()),
            "'/users/'('new'=/users/new,':id'('entifier'=/users/:identifier,"
            "'/edit'=/users/:id/edit))");

  // A path that ends inside a key takes the split node itself.
  const Tree ends_inside = tree_of({"/abc", "/ab"});
  EXPECT_EQ(shape(ends_inside.root()), "'/ab'=/ab('c'=/abc)");
}

TEST(RadixTree, SplitsFallOnCharacterBoundaries) {
  // "é" and "è" share their first byte but not their first character.
  const Tree tree = tree_of({"/\xC3\xA9/x", "/\xC3\xA8/y"});
  // Both keys start with "/" and the byte 0xC3, yet the split falls after "/", so each child still
  // begins with a whole character.
  EXPECT_EQ(shape(tree.root()), "'/'('\xC3\xA9/x'=/\xC3\xA9/x,'\xC3\xA8/y'=/\xC3\xA8/y)");
}

TEST(RadixTree, AKeySharingNothingWithTheRootStaysReachable) {
  // Filing it under the root would make it answer "abcxyz" instead of "xyz".
  const Tree tree = tree_of({"abc", "xyz"});
  // Neither key is a prefix of the other, so the root keeps an empty key and both keys become its
  // children.
  EXPECT_EQ(shape(tree.root()), "''('abc'=abc,'xyz'=xyz)");
  EXPECT_EQ(tree.find("xyz").payload(), "xyz");
  EXPECT_EQ(tree.find("abc").payload(), "abc");
  EXPECT_FALSE(tree.find("abcxyz").found());

  // An empty key added after another key still gets its own reachable payload.
  const Tree with_empty = tree_of({"/a", ""});
  EXPECT_EQ(with_empty.find("").payload(), "");
  EXPECT_EQ(with_empty.find("/a").payload(), "/a");
}

struct ErrorCase {
  std::vector<std::string> before;
  std::string added;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << printable(c.added) << "_after_" << c.before.size() << "_keys";
}

class AddFails : public ::testing::TestWithParam<ErrorCase> {};

// Add must throw one of the two error types. A failed add must leave the rendered shape, and every
// lookup that worked before, unchanged.
TEST_P(AddFails, WithItsMessageAndLeavesTheTreeUnchanged) {
  const auto& [before, added, message] = GetParam();
  Tree tree = tree_of(before);
  const std::string shape_before = shape(tree.root());
  try {
    tree.add(added, "new");
    ADD_FAILURE() << "adding '" << added << "' did not fail";
  } catch (const Radix::DuplicateError& e) {
    EXPECT_EQ(e.what(), message);
  } catch (const Radix::SharedKeyError& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_EQ(shape(tree.root()), shape_before);
  // What was found before is found as before.
  for (const auto& key : before) {
    const auto result = tree.find(key);
    ASSERT_TRUE(result.found()) << key;
    EXPECT_EQ(result.payload(), key);
  }
}

// The ':identifier/x' case fails even though a deeper walk happened first, so the check cannot
// depend on stopping at the first level. The last case shows that a duplicate empty key is
// reported as ''.
INSTANTIATE_TEST_SUITE_P(
    Table, AddFails,
    ::testing::Values(ErrorCase{{"/GET/*"}, "/GET/*", "Duplicate trail found '/GET/*'"},
                      // The message names the text that reached the node, not the whole key.
                      ErrorCase{{"/GET/*", "/POST/*"}, "/GET/*", "Duplicate trail found 'GET/*'"},
                      ErrorCase{{"/users/new", "/users/:id"},
                                "/users/:name",
                                "Tried to place key ':name' at same level as ':id'"},
                      // A longer name than the existing one fails; so does one deeper in the tree,
                      // after nodes above it were walked.
                      ErrorCase{{"/users/new", "/users/:id"},
                                "/users/:identifier/x",
                                "Tried to place key ':identifier/x' at same level as ':id'"},
                      ErrorCase{{"/a/:x/b", "/a/:x/c/new", "/a/:x/c/:y"},
                                "/a/:x/c/:z",
                                "Tried to place key ':z' at same level as ':y'"},
                      ErrorCase{{"/a", ""}, "", "Duplicate trail found ''"}));

TEST(RadixTree, AShorterParameterNamePassesTheNameCheck) {
  Tree tree = tree_of({"/users/new", "/users/:identifier"});
  // This splits ':identifier' into ':id' and 'entifier', as the shape test shows; the next add
  // then ends exactly on that split node and takes its payload.
  EXPECT_NO_THROW(tree.add("/users/:id/edit", "edit"));
  EXPECT_NO_THROW(tree.add("/users/:id", "same"));  // same name: it fills the split node
}

// A payload of nullopt means no match is expected; params are checked only when a match is found.
struct FindCase {
  std::string name;
  std::vector<std::string> keys;
  std::string path;
  std::optional<std::string> payload;
  std::vector<Param> params;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class Find : public ::testing::TestWithParam<FindCase> {};

TEST_P(Find, PayloadAndParameters) {
  const auto& c = GetParam();
  const Tree tree = tree_of(c.keys);
  const auto result = tree.find(c.path);
  // ASSERT stops the test here, so payload() is never read from a failed find.
  ASSERT_EQ(result.found(), c.payload.has_value()) << "path '" << c.path << "'";
  if (c.payload) {
    EXPECT_EQ(result.payload(), *c.payload) << "path '" << c.path << "'";
    EXPECT_EQ(params_of(result), c.params) << "path '" << c.path << "'";
  }
}

// A key ending in "/" matches a path without that slash or with one extra, but not with two.
const std::vector<std::string> SOCKET = {"/ws/socket/"};
// An unnamed '*' yields one parameter with an empty name holding the rest of the path. "/GET"
// still matches, with an empty rest.
const std::vector<std::string> GLOB = {"/GET/*"};

// A path equal to the key text returns no params only when that key is the root node itself; under
// a split, "/a/:x" binds x to ":x". Params bound on a branch that failed stay in the result, as
// FailedBranchKeepsItsParams shows. A literal child is tried before a named one, and "newer" falls
// through to :id. Stray invalid bytes compare exactly and never as equal characters.
INSTANTIATE_TEST_SUITE_P(
    Table, Find,
    ::testing::Values(
        FindCase{"SocketExact", SOCKET, "/ws/socket/", "/ws/socket/", {}},
        FindCase{"SocketKeyTrailingSlash", SOCKET, "/ws/socket", "/ws/socket/", {}},
        FindCase{"SocketPathTrailingSlash", SOCKET, "/ws/socket//", "/ws/socket/", {}},
        FindCase{"SocketLonger", SOCKET, "/ws/socketx", std::nullopt, {}},
        FindCase{"SocketCase", SOCKET, "/ws/Socket/", std::nullopt, {}},
        FindCase{"SocketTwoSlashes", SOCKET, "/ws/socket///", std::nullopt, {}},
        FindCase{"GlobEmptyAfterSlash", GLOB, "/GET/", "/GET/*", {{"", ""}}},
        FindCase{"GlobRest", GLOB, "/GET/a/b", "/GET/*", {{"", "a/b"}}},
        FindCase{"GlobKeyRestSlashStar", GLOB, "/GET", "/GET/*", {{"", ""}}},
        FindCase{"GlobLowerCaseMethod", GLOB, "/get/a", std::nullopt, {}},
        FindCase{"GlobExactShortcut", GLOB, "/GET/*", "/GET/*", {}},
        FindCase{
            "NamedGlob", {"/files/*path"}, "/files/a/b.txt", "/files/*path", {{"path", "a/b.txt"}}},
        FindCase{"NamedGlobEmpty", {"/files/*path"}, "/files", "/files/*path", {{"path", ""}}},
        FindCase{"NamedEmptySegment", {"/u/:id/x"}, "/u//x", "/u/:id/x", {{"id", ""}}},
        FindCase{"NamedSegment", {"/u/:id/x"}, "/u/42/x", "/u/:id/x", {{"id", "42"}}},
        FindCase{"NamedMissingSegment", {"/u/:id"}, "/u/", std::nullopt, {}},
        FindCase{
            "NamedUtf8Value", {"/u/:name"}, "/u/zo\xC3\xAB", "/u/:name", {{"name", "zo\xC3\xAB"}}},
        FindCase{"TwoNamed", {"/a/:x/b/:y"}, "/a/1/b/2", "/a/:x/b/:y", {{"x", "1"}, {"y", "2"}}},
        FindCase{"ShortcutOnlyAtTheRoot", {"/a/:x", "/a/b"}, "/a/:x", "/a/:x", {{"x", ":x"}}},
        FindCase{"PathSlashBeforeChildren", {"/GET/a", "/GET/a/"}, "/GET/a/", "/GET/a", {}},
        FindCase{"MismatchInsideKey", {"/GET/abc"}, "/GET/ab/", std::nullopt, {}},
        FindCase{"FailedBranchKeepsItsParams",
                 {"/a/:x/b", "/a/*rest"},
                 "/a/1/c",
                 "/a/*rest",
                 {{"x", "1"}, {"rest", "1/c"}}},
        FindCase{
            "LiteralBeforeNamed", {"/users/new", "/users/:id"}, "/users/new", "/users/new", {}},
        FindCase{"NamedAfterLiteralFails",
                 {"/users/new", "/users/:id"},
                 "/users/newer",
                 "/users/:id",
                 {{"id", "newer"}}},
        FindCase{"SplitParameterBranch",
                 {"/users/new", "/users/:identifier", "/users/:id/edit"},
                 "/users/5/edit",
                 "/users/:id/edit",
                 {{"id", "5"}}},
        FindCase{"SevenGet", SEVEN, "/GET/a/b", "/GET/*", {{"", "a/b"}}},
        FindCase{"SevenPatchRoot", SEVEN, "/PATCH/", "/PATCH/*", {{"", ""}}},
        FindCase{"SevenPut", SEVEN, "/PUT/x", "/PUT/*", {{"", "x"}}},
        FindCase{"SevenOther", SEVEN, "/TRACE/x", std::nullopt, {}},
        FindCase{"Utf8Sibling", {"/\xC3\xA9/x", "/\xC3\xA8/y"}, "/\xC3\xA8/y", "/\xC3\xA8/y", {}},
        // Two different stray bytes are not the same character.
        FindCase{"InvalidBytesCompareExactly", {"/a\xFF"}, "/a\xFE", std::nullopt, {}},
        FindCase{"InvalidByteItself", {"/a\xFF", "/a\xFE"}, "/a\xFE", "/a\xFE", {}}));

}  // namespace
