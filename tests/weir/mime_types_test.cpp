/*
 * Tests the Weir::Support::MimeTypes tables and lookups, with initialize run before each test. The
 * keys of MIME_TYPES must match, in order, a committed list of 607 extensions stored in
 * data/mime_extensions.txt beside this source. Their types must use a known top level and no
 * capitals, and selected entries are pinned. Further tests fix the order of ZIP_FILE_EXTENSIONS
 * and check that a second initialize changes no sizes. They also cover mime_type lookup with at
 * most one leading dot and an octet-stream fallback, zip_types on paths, and extension_of on the
 * last path segment.
 */
#include "weir/support/mime_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace MimeTypes = Weir::Support::MimeTypes;

class MimeTables : public ::testing::Test {
 protected:
  // Every test initializes the tables first. A repeat call is shown to be harmless by
  // SecondInitializeChangesNothing.
  void SetUp() override { MimeTypes::initialize(); }
};

std::vector<std::string> committed_extensions() {
  // The data file is found through __FILE__, that is, relative to where this source was compiled.
  // If the file is missing the stream reads nothing, the list is empty and the 607 check fails.
  auto path = std::filesystem::path(__FILE__).parent_path() / "data" / "mime_extensions.txt";
  std::ifstream in(path);
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped, so a trailing newline adds no empty key.
    if (!line.empty()) {
      keys.push_back(line);
    }
  }
  return keys;
}

// Reverse lookup: scans every entry and collects the keys whose type equals the given string
// exactly.
std::set<std::string> keys_of_type(std::string_view type) {
  std::set<std::string> keys;
  for (const auto& [key, value] : MimeTypes::MIME_TYPES) {
    if (value == type) {
      keys.insert(key);
    }
  }
  return keys;
}

TEST_F(MimeTables, KeysAreTheCommittedListInItsOrder) {
  auto expected = committed_extensions();
  // The count is checked first, so a missing or truncated data file fails plainly rather than as a
  // long list comparison.
  ASSERT_EQ(expected.size(), 607u);
  std::vector<std::string> actual;
  for (const auto& [key, value] : MimeTypes::MIME_TYPES) {
    actual.push_back(key);
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(MimeTables, ShapeOfKeysAndTypes) {
  const std::set<std::string> top_levels = {"application", "text",    "image",
                                            "video",       "audio",   "model",
                                            "chemical",    "message", "x-conference"};
  std::set<std::string> distinct;
  std::size_t longest_key = 0;
  for (const auto& [key, type] : MimeTypes::MIME_TYPES) {
    longest_key = std::max(longest_key, key.size());
    for (char c : key) {
      // Keys may hold only lowercase letters and digits; the single exception is "fe_launch",
      // which may contain an underscore.
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '_' && key == "fe_launch");
      EXPECT_TRUE(ok) << "key '" << key << "'";
    }
    EXPECT_LE(type.size(), 71u) << key;
    auto slash = type.find('/');
    ASSERT_NE(slash, std::string::npos) << key;
    EXPECT_TRUE(top_levels.contains(type.substr(0, slash))) << key << " -> " << type;
    EXPECT_FALSE(type.substr(slash + 1).empty()) << key;
    // Types must contain no uppercase letter anywhere; lookups never fold case, so "HTML" finds
    // nothing.
    EXPECT_TRUE(std::none_of(type.begin(), type.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        << key << " -> " << type;
    distinct.insert(type);
  }
  // Exact sizes are pinned: the longest key has 9 characters, and 607 keys share 539 distinct
  // types.
  EXPECT_EQ(longest_key, 9u);
  EXPECT_EQ(distinct.size(), 539u);
}

TEST_F(MimeTables, OnlyTheseKeysAreOctetStreamOrPlainText) {
  // These fallback-looking values are real entries. For example, "ttf" maps explicitly to
  // application/octet-stream, so it cannot be told apart from an unknown extension.
  EXPECT_EQ(keys_of_type("application/octet-stream"),
            (std::set<std::string>{"a", "bin", "class", "dmg", "gem", "iso", "pkg", "so", "ttf"}));
  EXPECT_EQ(keys_of_type("text/plain"), (std::set<std::string>{"conf", "log", "text", "txt"}));
}

struct Telling {
  const char* extension;
  const char* type;
};

class TellingEntries : public MimeTables, public ::testing::WithParamInterface<Telling> {};

TEST_P(TellingEntries, MapExactly) {
  const auto& [extension, type] = GetParam();
  auto found = MimeTypes::MIME_TYPES.find(extension);
  ASSERT_NE(found, MimeTypes::MIME_TYPES.end()) << extension;
  EXPECT_EQ(found->second, type) << extension;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TellingEntries,
    ::testing::Values(
        Telling{"123", "application/vnd.lotus-1-2-3"}, Telling{"a", "application/octet-stream"},
        Telling{"bin", "application/octet-stream"}, Telling{"css", "text/css"},
        Telling{"csv", "text/csv"}, Telling{"exe", "application/x-msdownload"},
        Telling{"gif", "image/gif"}, Telling{"gz", "application/x-gzip"},
        Telling{"html", "text/html"}, Telling{"ico", "image/vnd.microsoft.icon"},
        Telling{"jpeg", "image/jpeg"}, Telling{"jpg", "image/jpeg"},
        Telling{"js", "application/javascript"}, Telling{"json", "application/json"},
        Telling{"mp3", "audio/mpeg"}, Telling{"mp4", "video/mp4"},
        Telling{"ogg", "application/ogg"},
        Telling{"otf", "application/vnd.oasis.opendocument.formula-template"},
        Telling{"pdf", "application/pdf"}, Telling{"png", "image/png"},
        Telling{"svg", "image/svg+xml"}, Telling{"svgz", "image/svg+xml"},
        Telling{"tar", "application/x-tar"}, Telling{"ttf", "application/octet-stream"},
        Telling{"txt", "text/plain"}, Telling{"wav", "audio/x-wav"}, Telling{"webm", "video/webm"},
        Telling{"woff", "application/font-woff"}, Telling{"woff2", "application/font-woff"},
        Telling{"xhtml", "application/xhtml+xml"}, Telling{"xml", "application/xml"},
        Telling{"yaml", "text/yaml"}, Telling{"yml", "text/yaml"},
        Telling{"zip", "application/zip"},
        Telling{"zmm", "application/vnd.handheld-entertainment+xml"}));

TEST_F(MimeTables, CompressibleExtensionsInOrder) {
  // The vector is compared element by element, so the order matters. ".htm" is listed here even
  // though "htm" has no MIME_TYPES entry.
  EXPECT_EQ(MimeTypes::ZIP_FILE_EXTENSIONS,
            (std::vector<std::string>{".htm", ".html", ".txt", ".css", ".js", ".svg", ".json",
                                      ".xml", ".otf", ".ttf", ".woff", ".woff2"}));
}

TEST_F(MimeTables, SecondInitializeChangesNothing) {
  MimeTypes::initialize();
  EXPECT_EQ(MimeTypes::MIME_TYPES.size(), 607u);
  EXPECT_EQ(MimeTypes::ZIP_FILE_EXTENSIONS.size(), 12u);
}

struct Lookup {
  const char* extension;
  const char* type;
};

class MimeTypeOf : public MimeTables, public ::testing::WithParamInterface<Lookup> {};

TEST_P(MimeTypeOf, Gives) {
  const auto& [extension, type] = GetParam();
  // mime_type drops at most one leading dot and then looks the rest up exactly. Anything not
  // found, including "" and ".", gives application/octet-stream.
  EXPECT_EQ(MimeTypes::mime_type(extension), type) << "extension '" << extension << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MimeTypeOf,
    ::testing::Values(Lookup{"html", "text/html"}, Lookup{".html", "text/html"},
                      Lookup{"HTML", "application/octet-stream"},    // no case folding
                      Lookup{"..html", "application/octet-stream"},  // only one dot dropped
                      Lookup{"htm", "application/octet-stream"},
                      Lookup{"ttf", "application/octet-stream"},
                      Lookup{"otf", "application/vnd.oasis.opendocument.formula-template"},
                      Lookup{"", "application/octet-stream"},
                      Lookup{".", "application/octet-stream"},
                      Lookup{"fe_launch", "application/vnd.denovo.fcselayout-link"},
                      Lookup{" js", "application/octet-stream"}));

struct Zip {
  const char* path;
  bool compressible;
};

class ZipTypes : public MimeTables, public ::testing::WithParamInterface<Zip> {};

TEST_P(ZipTypes, Accepts) {
  const auto& [path, compressible] = GetParam();
  EXPECT_EQ(MimeTypes::zip_types(path), compressible) << "path '" << path << "'";
}

// Only the last path segment counts, and trailing slashes are ignored, so "/site/style.css/" is
// accepted but "/site.css/readme" is not. A name that is only a dot and an extension, such as
// ".css" or ".js", counts as having none. "archive.tar.gz" is refused because only ".gz" is
// considered.
INSTANTIATE_TEST_SUITE_P(
    Table, ZipTypes,
    ::testing::Values(Zip{"/site/INDEX.HTML", false}, Zip{"/site/archive.tar.gz", false},
                      Zip{"/site/.css", false}, Zip{"/site/README", false},
                      Zip{"/site/app.min.js", true}, Zip{"/site/page.htm", true},
                      Zip{"/site/notes.", false}, Zip{"/site/style.css/", true},
                      Zip{"/site.css/readme", false}, Zip{"a.js", true}, Zip{".js", false},
                      Zip{"js", false}, Zip{"", false}, Zip{"/site/font.woff2", true},
                      Zip{"/site/font.woff3", false}));

TEST(ExtensionOf, LastSegmentOnly) {
  // The result keeps its dot and is taken after the last dot of the last segment, skipping
  // trailing slashes. A name ending in a bare dot, such as "x.", gives "".
  EXPECT_EQ(MimeTypes::extension_of("/a.b/c.tar.gz"), ".gz");
  EXPECT_EQ(MimeTypes::extension_of("/a.b/c"), "");
  EXPECT_EQ(MimeTypes::extension_of("/a.b/c.txt//"), ".txt");
  EXPECT_EQ(MimeTypes::extension_of("x."), "");
}

}  // namespace
