#include "weir/routers/base.hpp"

#include <algorithm>
#include <utility>

namespace Weir::Routers {

void Base::add_route(std::string method, std::string path, HTTP::Handler* handler,
                     std::vector<std::string> via, Override override) {
  std::string key = radix_path(method, path);
  add_to_radix_tree(
      key, Route{std::move(method), std::move(path), handler, std::move(via), std::move(override)});
}

void Base::add_to_radix_tree(const std::string& key, Route route) {
  routes_.add(key, std::move(route));
}

std::string Base::radix_path(std::string_view method, std::string_view path) const {
  std::string key;
  write_radix_path(key, method, path);
  return key;
}

Base::Lookup Base::find_route(std::string_view method, std::string_view path) {
  write_radix_path(key_, method, path);
  if (const auto it = cache_.find(std::string_view(key_)); it != cache_.end()) {
    return it->second;
  }
  Result result = routes_.find(key_);
  // Only hits are kept, so keys that miss can never fill the cache. Every miss answers with
  // one shared empty result: nobody reads or changes a miss beyond found(), and the request
  // that misses one router on its way to the other pays no allocation for it.
  if (!result.found()) {
    return miss();
  }
  auto found = std::make_shared<const Result>(std::move(result));
  if (cache_.size() >= CACHE_LIMIT) {
    cache_.clear();
  }
  cache_.emplace(key_, found);
  return found;
}

const Base::Lookup& Base::miss() {
  static const Lookup empty = std::make_shared<const Result>();
  return empty;
}

std::string_view Base::request_path(const HTTP::Request& request) {
  const std::string_view path = request.path;
  const bool blank = std::all_of(path.begin(), path.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  });
  return blank ? std::string_view("/") : path;
}

}  // namespace Weir::Routers
