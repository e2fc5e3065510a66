#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace kavro {

struct SpawnOptions {
  // Where the program's standard output and standard error go; the null device when negative.
  // Must be above 2, so that the child's copy onto 1 and 2 is a new descriptor.
  int output = -1;
  // A session of its own, for a program meant to outlive the daemon: no controlling terminal and
  // no group shared with us. Otherwise a process group of its own whose id is the program's pid,
  // so that the program and everything it starts can be signalled at once.
  bool detach = false;
};

// Starts the program at `path` (no PATH search, no shell) with `args` after argv[0] and the
// daemon's environment, and returns its pid without waiting. The program gets the null device as
// standard input, default signal handling and an empty signal mask, so nothing the daemon set up
// for itself reaches it. The caller reaps the pid.
//
// Fails with "start <path>: <cause>" (errnum() set) when the program cannot be started. Some
// platforms (and emulators) report a program that cannot be executed only as its exit status 127.
// Safe to call from several threads at once.
Result<pid_t> SpawnProgram(const std::string& path, const std::vector<std::string>& args,
                           const SpawnOptions& options = {});

}  // namespace kavro
