#pragma once

#include <string>

#include "core/result.h"

namespace kavro::care {

// Starts the self-update program `program` with exactly the arguments `package` and `version`,
// detached: a session of its own, standard input, output and error on the null device, and no
// wait. It is meant to outlive the daemon, which it replaces and restarts. A reaper thread
// collects its exit status should the daemon still run then, so no zombie is left behind.
//
// Fails with "self-update script missing: <cause>" when the program cannot be examined, or with
// the start failure.
Status StartUpdate(const std::string& program, const std::string& package,
                   const std::string& version);

}  // namespace kavro::care
