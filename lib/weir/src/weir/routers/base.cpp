#include "weir/routers/base.hpp"

#include <algorithm>
#include <utility>

namespace Weir::Routers {

void Base::add_route(std::string method, std::string path, HTTP::Handler* handler,
                     std::vector<std::string> via, Override override) {
  std::string key = radix_path(method, path);
  add_to_radix_tree(key, Route{std::move(method), std::move(path), handler, std::move(via),
                               std::move(override)});
}

void Base::add_to_radix_tree(const std::string& key, Route route) {
  routes_.add(key, std::move(route));
}

Base::Lookup Base::find_route(std::string_view method, std::string_view path) {
  std::string key = radix_path(method, path);
  if (const auto it = cache_.find(key); it != cache_.end()) {
    return it->second;
  }
  auto result = std::make_shared<const Result>(routes_.find(key));
  // Only hits are kept, so keys that miss can never fill the cache.
  if (result->found()) {
    if (cache_.size() >= CACHE_LIMIT) {
      cache_.clear();
    }
    cache_.emplace(std::move(key), result);
  }
  return result;
}

std::string_view Base::request_path(const HTTP::Request& request) {
  const std::string_view path = request.path;
  const bool blank = std::all_of(path.begin(), path.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  });
  return blank ? std::string_view("/") : path;
}

}  // namespace Weir::Routers
