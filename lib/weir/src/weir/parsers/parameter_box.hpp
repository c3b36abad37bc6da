#pragma once
// The parameters of one request: the values that the found route's named and glob segments
// took, beside room for query, form, file and cookie values and a raw body that nothing in the
// framework fills yet. Built by the pipeline handler or a router once a route is chosen, stored
// in the request context and never changed afterwards.

#include <optional>
#include <string>
#include <utility>

#include "platform/http/request.hpp"
#include "radix/result.hpp"

namespace Weir::Parsers {

class ParameterBox {
 public:
  using Map = Radix::Params;

  ParameterBox(const HTTP::Request& request, Map url)
      : method_(request.method), path_(request.path), url_(std::move(url)) {}

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }

  // Route segment values by name (":id" gives "id"; "*rest" gives "rest").
  const Map& url() const { return url_; }
  const Map& query() const { return query_; }
  const Map& form() const { return form_; }
  const Map& files() const { return files_; }
  const Map& cookies() const { return cookies_; }
  const std::optional<std::string>& body() const { return body_; }

 private:
  std::string method_;
  std::string path_;
  Map url_;
  Map query_;
  Map form_;
  Map files_;
  Map cookies_;
  std::optional<std::string> body_;
};

}  // namespace Weir::Parsers
