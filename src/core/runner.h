#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"

namespace kavro {

using SteadyTime = std::chrono::steady_clock::time_point;

// At most this much output is kept from one run; a chattier program keeps running and its
// earliest bytes are dropped, so the end of the output, where programs report what went wrong,
// survives.
inline constexpr size_t kMaxRunOutput = 1 << 20;

struct RunOptions {
  // The program must have ended by then; otherwise its whole process group is killed and the run
  // fails. The default is no limit.
  SteadyTime deadline = SteadyTime::max();
  // A stop request ends the run as the deadline does (noticed within about 50 ms).
  std::stop_token stop;
  size_t max_output = kMaxRunOutput;
};

// What became of one run.
struct RunResult {
  // Standard output and standard error as the program interleaved them on one pipe; only the
  // last `max_output` bytes when `dropped` > 0.
  std::string output;
  // Ok when the program exited with status 0. Otherwise the text is
  // "<path> <args joined by single spaces>: <cause>: <output trimmed of white space>", where the
  // cause is "exit status N", "signal: <name>", "timed out", "cancelled" or the reason the program
  // could not start (e.g. "start /x: No such file or directory"). errnum() is the start failure's
  // errno, ETIMEDOUT for "timed out", ECANCELED for "cancelled" and 0 otherwise.
  Status status;
  int exit_status = -1;  // the program's exit status, or -1 when it did not exit by itself
  int signal = 0;        // the signal that ended the program, or 0
  bool timed_out = false;
  bool cancelled = false;
  size_t dropped = 0;  // bytes of output dropped at the front to respect `max_output`
};

// Runs the program at `path` (no PATH search, no shell) with `args` after argv[0] and waits for
// it. The program gets /dev/null as standard input, one pipe for standard output and standard
// error, default signal handling, an empty signal mask, and a process group of its own, so that
// at the deadline the program and everything it started in that group is killed at once. Output
// still arriving after the program exited (from a background child holding the pipe) is read for
// a short grace period only; such children are left alone.
//
// Safe to call from several threads at once. The program is always reaped; nothing else in the
// process may wait for children it did not start or set SIGCHLD to SIG_IGN.
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// A deadline `timeout` from now.
inline SteadyTime DeadlineAfter(std::chrono::steady_clock::duration timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

}  // namespace kavro
