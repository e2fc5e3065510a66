#include "app/run.h"

namespace kavro::app {

Status Run() { return Fail("daemon mode is not available in this build"); }

}  // namespace kavro::app
