#pragma once

#include <string>

#include "engine/interfaces.h"

namespace kavro::router {

// The driver as the daemon sees it: the engine's Router plus what the cloud is told about the
// router platform. Implementations are safe to call from several threads at once.
class RouterAPI : public engine::Router {
 public:
  // What the driver and the router platform can do, as compact JSON object text whose keys are
  // in ascending byte order at every level. Never fails: what cannot be found is left null,
  // false or out.
  virtual std::string Capabilities() = 0;
};

}  // namespace kavro::router
