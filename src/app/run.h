#pragma once

#include "core/result.h"

namespace kavro::app {

// The daemon mode: builds every component from the settings, runs the main loop until SIGINT or
// SIGTERM and shuts down. Returns the error that stopped start-up or shutdown. Ignores the
// command line. Call from the main thread, once.
Status Run();

}  // namespace kavro::app
