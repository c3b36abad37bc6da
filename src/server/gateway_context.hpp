#pragma once
// The gateway's request context: the framework's, and the tunnel name that the naming pipes set.
// Every request the gateway serves has one (TunnelApplication has its server build it); a
// tunnel connection keeps the context of its upgrade request, and so its name, for its whole
// life.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "weir/extensions/context.hpp"

class GatewayContext : public Weir::Context {
 public:
  using Weir::Context::Context;

  static GatewayContext& of(HTTP::Context& context) {
    return static_cast<GatewayContext&>(context);
  }

  // The tunnel name; reading it unset fails.
  const std::string& name() const {
    if (!name_) {
      throw std::logic_error("Nil assertion failed: name is not set");
    }
    return *name_;
  }
  bool has_name() const { return name_.has_value(); }
  void set_name(std::string name) { name_ = std::move(name); }

 private:
  std::optional<std::string> name_;
};
