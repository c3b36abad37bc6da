#pragma once
// One node of a route tree: the piece of key text it adds to its ancestors', an optional
// payload and its children, kept in lookup order. Nodes are made and changed only by
// Radix::Tree while keys are added; afterwards they are only read.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace Radix {

// Normal keys are plain text; a Named key holds ':' (one path segment) and a Glob key '*'
// (the rest of the path), whichever comes first deciding.
enum class Kind : std::uint8_t { Normal = 0, Named = 1, Glob = 2 };

template <class Payload>
class Node {
 public:
  explicit Node(std::string key, std::optional<Payload> payload = std::nullopt,
                bool placeholder = false)
      : key_(std::move(key)), payload_(std::move(payload)), placeholder_(placeholder) {
    compute_priority();
  }

  const std::string& key() const { return key_; }
  // Changing the key recomputes kind and priority.
  void set_key(std::string key) {
    key_ = std::move(key);
    compute_priority();
  }

  const std::optional<Payload>& payload() const { return payload_; }
  std::optional<Payload>& payload() { return payload_; }
  void set_payload(Payload payload) { payload_ = std::move(payload); }

  bool placeholder() const { return placeholder_; }
  std::int32_t priority() const { return priority_; }
  Kind kind() const { return kind_; }

  const std::vector<Node>& children() const { return children_; }
  std::vector<Node>& children() { return children_; }

  // Kind and priority of a key: the priority is the byte count before the first ':' or '*'
  // (the byte size when there is neither). Both markers are ASCII and so never occur inside a
  // multi-byte character: scanning bytes finds the same first marker as reading characters.
  static std::pair<Kind, std::int32_t> compute_priority(std::string_view key) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] == ':') {
        return {Kind::Named, static_cast<std::int32_t>(i)};
      }
      if (key[i] == '*') {
        return {Kind::Glob, static_cast<std::int32_t>(i)};
      }
    }
    return {Kind::Normal, static_cast<std::int32_t>(key.size())};
  }

  // Child order: Normal before Named before Glob, then the larger priority first. Nodes equal in
  // both are equivalent; sort() keeps their insertion order.
  friend std::weak_ordering operator<=>(const Node& a, const Node& b) {
    if (a.kind_ != b.kind_) {
      return a.kind_ <=> b.kind_;
    }
    return b.priority_ <=> a.priority_;
  }

  // Stable, so that among equal children the one appended earlier stays first.
  void sort() {
    std::stable_sort(children_.begin(), children_.end(),
                     [](const Node& a, const Node& b) { return (a <=> b) < 0; });
  }

 private:
  void compute_priority() { std::tie(kind_, priority_) = compute_priority(key_); }

  std::string key_;
  std::optional<Payload> payload_;
  bool placeholder_ = false;
  std::vector<Node> children_;
  std::int32_t priority_ = 0;
  Kind kind_ = Kind::Normal;
};

}  // namespace Radix
