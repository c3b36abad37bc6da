#pragma once
// What both routers share: a route tree under the router's own keys and a lookup cache that
// keeps only lookups that found a route, emptied whole when it would grow past its bound.
// Routes are added while the application is assembled; while serving only lookups happen, and
// a lookup never suspends, so no task sees the cache half-changed.

#include <cstddef>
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

  // The key a route or a request is stored and looked up under.
  virtual std::string radix_path(std::string_view method, std::string_view path) const = 0;

  const Radix::Tree<Route>& routes() const { return routes_; }
  std::size_t cache_size() const { return cache_.size(); }
  bool cached(const std::string& key) const { return cache_.contains(key); }

  // The path the routers and the pipeline handler route by: the request's path, or "/" when
  // it is empty or only white space.
  static std::string_view request_path(const HTTP::Request& request);

 protected:
  void add_to_radix_tree(const std::string& key, Route route);

 private:
  Radix::Tree<Route> routes_;
  std::unordered_map<std::string, Lookup> cache_;
};

}  // namespace Weir::Routers
