#pragma once

// Peak memory of one operation, measured in a fresh process: the benchmark binary runs itself
// with arguments that make it do only that operation and print its peak figures.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace kavro::bench {

// A size field of /proc/self/status ("VmHWM:", "VmRSS:"), in KiB; 0 when missing.
inline long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// The process's peak resident size in KiB. VmHWM belongs to the current program image only;
// ru_maxrss would also carry the spawning parent's peak across exec.
inline long PeakKiB() {
  if (long kib = StatusKiB("VmHWM:")) return kib;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The process's resident size now, in KiB.
inline long ResidentKiB() { return StatusKiB("VmRSS:"); }

// Runs this binary again with `args` (argv[0] is `self`) and returns what it printed on standard
// output; exits the benchmark when the child fails.
inline std::string RunSelf(const char* self, std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv{const_cast<char*>(self)};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", args.empty() ? "" : args[0].c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace kavro::bench
