#pragma once
// The last handler of the chain: finds the route by method and path (then by "ALL" and path)
// and calls its action or its handler; no route raises Weir::Exceptions::NotFound. Routes are
// stored under "/" + method + path.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "weir/routers/base.hpp"

namespace Weir::Routers {

class Http : public Base {
 public:
  // Does nothing on a response that is already closed. Never calls call_next.
  boost::asio::awaitable<void> call(HTTP::Context& context) override;

  // The route for the request's method, else the one for "ALL"; a result without a payload
  // when neither exists.
  Lookup find_request_route(const HTTP::Request& request);

 protected:
  void write_radix_path(std::string& out, std::string_view method,
                        std::string_view path) const override;
};

}  // namespace Weir::Routers
