#pragma once

#include <string>

#include "core/fd.h"
#include "core/result.h"

namespace kavro::app {

// The file in the data directory whose lock says a daemon owns the directory.
inline constexpr char kLockFileName[] = "kavrod.lock";

// Takes the data directory for this process: an exclusive advisory lock (flock) on
// `dir`/kavrod.lock, created if missing, held for as long as the returned descriptor stays open.
// Fails at once, without waiting, when another process holds it: two daemons on one ledger would
// interleave their journal appends. The lock goes with the process, however it ends, and is not
// inherited by the programs it runs (the descriptor is close-on-exec).
Result<Fd> LockDataDir(const std::string& dir);

}  // namespace kavro::app
