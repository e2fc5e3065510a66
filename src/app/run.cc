/*
 * Starts the daemon from the process environment, runs it until a stop signal and returns the
 * status of its shutdown.
 */
#include "app/run.h"

#include <memory>

#include "app/daemon.h"
#include "core/settings.h"

namespace kavro::app {

Status Run() {
  std::unique_ptr<Daemon> daemon = TRY(Daemon::Start(ReadSettings(ProcessEnv())));
  daemon->Run();
  return daemon->Stop();
}

}  // namespace kavro::app
