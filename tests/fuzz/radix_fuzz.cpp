// Route lookups of arbitrary request keys, and trees built from arbitrary keys. A lookup must
// never fail or read outside its texts, and what it finds must be a key that was added.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "radix/tree.hpp"

namespace {

using Tree = Radix::Tree<std::string>;

const Tree& fixed_tree() {
  static const Tree tree = [] {
    Tree t;
    for (const char* key :
         {"/GET/*", "/POST/*", "/PUT/*", "/DELETE/*", "/PATCH/*", "/HEAD/*", "/OPTIONS/*",
          "/ws/socket/", "/GET/users/new", "/GET/users/:id", "/GET/users/:id/edit",
          "/GET/files/*path", "/GET/a/:x/b", "/GET/\xC3\xA9t\xC3\xA9/:y"}) {
      t.add(key, key);
    }
    return t;
  }();
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto result = fixed_tree().find(input);
  if (result.found() && result.payload().empty()) {
    std::abort();
  }

  // Keys separated by newlines, the last line the path looked up; failed adds change nothing.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\n') {
      lines.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  Tree tree;
  std::set<std::string> added;
  for (std::size_t i = 0; i + 1 < lines.size() && i < 16; ++i) {
    try {
      tree.add(lines[i], std::string(lines[i]));
      added.emplace(lines[i]);
    } catch (const Radix::DuplicateError&) {
    } catch (const Radix::SharedKeyError&) {
    }
  }
  const auto found = tree.find(lines.back());
  if (found.found() && !added.contains(found.payload())) {
    std::abort();
  }
  return 0;
}
