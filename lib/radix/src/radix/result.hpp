#pragma once
// What one lookup in a route tree found: the payload of the matching key, if any, and the values
// its parameter segments took. A result is not changed once the lookup has returned, so routers
// may keep it and hand it to later requests.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "radix/node.hpp"

namespace Radix {

// Parameter values by name, in the order the names were first stored; storing a name again
// replaces its value in place. Lookups hold a handful of names, so a flat list is the map.
class Params {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Params() = default;
  Params(std::initializer_list<Entry> entries) {
    for (const auto& [name, value] : entries) {
      set(name, value);
    }
  }

  void set(std::string_view name, std::string_view value) {
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second.assign(value);
        return;
      }
    }
    entries_.emplace_back(std::string(name), std::string(value));
  }

  const std::string* find(std::string_view name) const {
    for (const auto& entry : entries_) {
      if (entry.first == name) {
        return &entry.second;
      }
    }
    return nullptr;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const Params&, const Params&) = default;

 private:
  std::vector<Entry> entries_;
};

template <class Payload>
class Result {
 public:
  // The lookup reached a node with a payload.
  bool found() const { return payload_.has_value(); }

  // Only after found(): reading the payload of an empty result is a programming error.
  const Payload& payload() const {
    assert(found());
    return *payload_;
  }

  const Params& params() const { return params_; }
  Params& params() { return params_; }

  // Takes (a copy of) the node's payload; a node without one leaves the result as it is.
  void use(const Node<Payload>& node) {
    if (node.payload()) {
      payload_ = *node.payload();
    }
  }

 private:
  std::optional<Payload> payload_;
  Params params_;
};

}  // namespace Radix
