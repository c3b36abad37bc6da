#pragma once
// A radix tree from keys (route texts such as "/GET/*" or "/ws/socket/") to payloads. A key may
// hold named segments (":name", one path segment) and glob segments ("*name", the rest of the
// path); a lookup gives the payload of the matching key and the values its segments took.
// Keys are added while an application is assembled; afterwards the tree is only read.
//
// Matching is exact and case-sensitive: keys and paths are UTF-8 walked one character at a
// time, and every position and size is a byte count.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "radix/node.hpp"
#include "radix/result.hpp"
#include "radix/utf8.hpp"

namespace Radix {

// An add reached a node whose key ends where the added text ends and that already holds a
// payload.
class DuplicateError : public std::runtime_error {
 public:
  explicit DuplicateError(std::string_view trail)
      : std::runtime_error("Duplicate trail found '" + std::string(trail) + "'") {}
};

// An add would put two differently named parameters at one level.
class SharedKeyError : public std::runtime_error {
 public:
  SharedKeyError(std::string_view new_key, std::string_view existing_key)
      : std::runtime_error("Tried to place key '" + std::string(new_key) + "' at same level as '" +
                           std::string(existing_key) + "'") {}
};

template <class Payload>
class Tree {
 public:
  using Node = Radix::Node<Payload>;
  using Result = Radix::Result<Payload>;
  using DuplicateError = Radix::DuplicateError;
  using SharedKeyError = Radix::SharedKeyError;

  Tree() : root_(std::string(), std::nullopt, true) {}

  const Node& root() const { return root_; }

  // Adds `path` with its payload. Fails with DuplicateError or SharedKeyError before anything
  // is changed, so a failed add leaves the tree as it was.
  void add(std::string_view path, Payload payload) {
    if (root_.placeholder()) {
      root_ = Node(std::string(path), std::move(payload));
      return;
    }
    add(path, payload, root_);
  }

  // Never fails: a path that matches nothing gives a result without a payload.
  Result find(std::string_view path) const {
    Result result;
    find(path, result, root_, true);
    return result;
  }

 private:
  static void add(std::string_view path, Payload& payload, Node& node) {
    const std::string& key = node.key();
    const std::size_t pos = Utf8::common_prefix(key, path);

    if (pos < key.size()) {
      // The path leaves (or ends inside) this node's key: split the node at pos. At pos 0 this
      // can only be the root meeting a key that shares not even its first character; the split
      // then leaves an empty root above both, instead of filing the new key under the old one.
      split(node, pos, path, payload);
      return;
    }
    if (pos == path.size()) {
      if (node.payload()) {
        throw DuplicateError(path);
      }
      node.set_payload(std::move(payload));
      return;
    }

    const std::string_view rest = path.substr(pos);
    Node* match = nullptr;
    for (Node& child : node.children()) {
      const std::string_view child_key = child.key();
      if (!child_key.empty() && child_key.front() == ':' && rest.front() == ':') {
        if (!same_key(rest, child_key)) {
          throw SharedKeyError(rest, child_key);
        }
        match = &child;
        break;
      }
      if (same_first_char(child_key, rest)) {
        match = &child;
        break;
      }
    }
    if (match != nullptr) {
      add(rest, payload, *match);
    } else {
      node.children().emplace_back(std::string(rest), std::move(payload));
    }
    node.sort();
  }

  static void split(Node& node, std::size_t pos, std::string_view path, Payload& payload) {
    Node tail(node.key().substr(pos), std::move(node.payload()));
    tail.children() = std::move(node.children());
    node.payload().reset();
    node.children().clear();
    node.set_key(std::string(path.substr(0, pos)));
    node.children().push_back(std::move(tail));
    node.sort();
    if (pos < path.size()) {
      node.children().emplace_back(std::string(path.substr(pos)), std::move(payload));
      node.sort();
    } else {
      node.set_payload(std::move(payload));
    }
  }

  static bool same_first_char(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) {
      return a.empty() && b.empty();
    }
    return Utf8::same_char(a, 0, Utf8::char_width(a, 0), b, 0, Utf8::char_width(b, 0));
  }

  // Both keys begin with ':'. Passes when the new name equals the existing one or is a leading
  // part of it; fails when they differ or the existing name is a leading part of the new one.
  static bool same_key(std::string_view new_key, std::string_view existing_key) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < new_key.size() && j < existing_key.size() && new_key[i] != '/' &&
           existing_key[j] != '/') {
      const std::size_t wi = Utf8::char_width(new_key, i);
      const std::size_t wj = Utf8::char_width(existing_key, j);
      if (!Utf8::same_char(new_key, i, wi, existing_key, j, wj)) {
        return false;
      }
      i += wi;
      j += wj;
    }
    return i == new_key.size() || new_key[i] == '/';
  }

  // The cheap filter for Normal children (whose keys hold no ':' or '*'): the rest must begin
  // with the child's key up to its first '/', or with '/' when the key begins with one.
  static bool shared_key(std::string_view rest, std::string_view child_key) {
    const std::string_view word = child_key.substr(0, child_key.find('/'));
    if (word.empty()) {
      return !rest.empty() && rest.front() == '/';
    }
    return rest.starts_with(word);
  }

  // Bytes from `pos` up to, not including, the next '/' or the end.
  static std::size_t detect_param_size(std::string_view text, std::size_t pos) {
    const std::size_t slash = text.find('/', pos);
    return (slash == std::string_view::npos ? text.size() : slash) - pos;
  }

  static void find(std::string_view path, Result& result, const Node& node, bool first_call) {
    const std::string_view key = node.key();
    if (first_call && path == key && node.payload()) {
      result.use(node);
      return;
    }

    std::size_t k = 0;
    std::size_t p = 0;
    while (k < key.size() && p < path.size()) {
      if (key[k] == '*') {
        result.params().set(key.substr(k + 1), path.substr(p));
        result.use(node);
        return;
      }
      if (key[k] == ':') {
        const std::size_t key_size = detect_param_size(key, k);
        const std::size_t path_size = detect_param_size(path, p);
        result.params().set(key.substr(k + 1, key_size - 1), path.substr(p, path_size));
        k += key_size;
        p += path_size;
        continue;
      }
      const std::size_t kw = Utf8::char_width(key, k);
      const std::size_t pw = Utf8::char_width(path, p);
      if (!Utf8::same_char(key, k, kw, path, p, pw)) {
        return;
      }
      k += kw;
      p += pw;
    }

    if (k == key.size() && p == path.size()) {
      result.use(node);
      return;
    }

    if (k == key.size()) {
      // A path that goes on by exactly one '/' ends here; the children are not tried.
      if (!key.empty() && p + 1 == path.size() && path[p] == '/') {
        result.use(node);
        return;
      }
      const std::string_view rest = path.substr(p);
      for (const Node& child : node.children()) {
        if (child.kind() != Kind::Normal || shared_key(rest, child.key())) {
          find(rest, result, child, false);
          if (result.found()) {
            return;
          }
        }
      }
      return;
    }

    // The path is used up inside the key.
    const std::string_view key_rest = key.substr(k);
    if (key_rest == "/") {
      result.use(node);
      return;
    }
    std::size_t glob = std::string_view::npos;
    if (key_rest.front() == '*') {
      glob = k;
    } else if (key_rest.size() > 1 && key_rest[0] == '/' && key_rest[1] == '*') {
      glob = k + 1;
    }
    if (glob != std::string_view::npos) {
      result.params().set(key.substr(glob + 1), std::string_view());
      result.use(node);
    }
  }

  Node root_;
};

}  // namespace Radix
