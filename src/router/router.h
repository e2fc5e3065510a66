#pragma once

#include <boost/json/object.hpp>

#include "engine/interfaces.h"

namespace kavro::router {

// The driver as the daemon sees it: the engine's Router plus what the cloud is told about the
// router platform. Implementations are safe to call from several threads at once.
class RouterAPI : public engine::Router {
 public:
  // What the driver and the router platform can do. Never fails: what cannot be found is left
  // null, false or out. Keys are inserted in ascending byte order, so the object serializes as
  // a sorted map.
  virtual boost::json::object Capabilities() = 0;
};

}  // namespace kavro::router
