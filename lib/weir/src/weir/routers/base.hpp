#pragma once
// What both routers share: a route tree under the router's own keys and a lookup cache that
// keeps only lookups that found a route, emptied whole when it would grow past its bound.
// Routes are added while the application is assembled; while serving only lookups happen, and
// a lookup never suspends, so no task sees the cache half-changed.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/http/request.hpp"
#include "radix/tree.hpp"
#include "weir/routers/route.hpp"

namespace Weir::Routers {

class Base : public HTTP::Handler {
 public:
  using Result = Radix::Result<Route>;
  // Shared: a cached result is handed unchanged to every request with the same key, and a
  // request keeps its own hold while its handler runs, whatever the cache does meanwhile.
  using Lookup = std::shared_ptr<const Result>;

  static constexpr std::size_t CACHE_LIMIT = 1024;

  // Fails with Radix::DuplicateError or Radix::SharedKeyError; the router is then unchanged.
  void add_route(std::string method, std::string path, HTTP::Handler* handler,
                 std::vector<std::string> via = {}, Override override = {});

  Lookup find_route(std::string_view method, std::string_view path);
  // The one shared result of every lookup that finds nothing.
  static const Lookup& miss();

  // The key a route or a request is stored and looked up under.
  std::string radix_path(std::string_view method, std::string_view path) const;

  const Radix::Tree<Route>& routes() const { return routes_; }
  std::size_t cache_size() const { return cache_.size(); }
  bool cached(std::string_view key) const { return cache_.find(key) != cache_.end(); }

  // The path the routers and the pipeline handler route by: the request's path, or "/" when
  // it is empty or only white space.
  static std::string_view request_path(const HTTP::Request& request);

 protected:
  // Writes the router's key for a method and a path into `out` (which it first clears).
  virtual void write_radix_path(std::string& out, std::string_view method,
                                std::string_view path) const = 0;

  void add_to_radix_tree(const std::string& key, Route route);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  Radix::Tree<Route> routes_;
  std::unordered_map<std::string, Lookup, KeyHash, std::equal_to<>> cache_;
  // Reused for every lookup's key, so a cache hit allocates nothing. A lookup never suspends,
  // so requests never share it halfway.
  std::string key_;
};

}  // namespace Weir::Routers
