#pragma once
// The gateway's application: the pipelines `proxy` and `socket`, seven relayed routes on "/*"
// and the tunnel endpoint at "/socket/".

#include "weir/application.hpp"

class TunnelApplication : public Weir::Application {
 public:
  // Declares every pipeline and route; the relayed routes call ProxyController::instance.
  TunnelApplication();
};
