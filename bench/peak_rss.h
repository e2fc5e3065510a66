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
#include <sstream>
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

// The process's resident size now, in KiB. A 32-bit program counts only its mappings that start
// below 4 GiB: on a 32-bit kernel that is all of them, and under a user-mode emulator on a 64-bit
// host it leaves out the emulator's own memory, which /proc/self/status would include.
inline long ResidentKiB() {
  if constexpr (sizeof(void*) == 4) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    long total = 0;
    bool low = false;
    while (std::getline(smaps, line)) {
      unsigned long long start = 0;
      unsigned long long end = 0;
      if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2) {
        low = start < (1ULL << 32);
      } else if (low && line.rfind("Rss:", 0) == 0) {
        total += std::strtol(line.c_str() + 4, nullptr, 10);
      }
    }
    if (total > 0) return total;
  }
  return StatusKiB("VmRSS:");
}

// True when KAVRO_BENCH_EMULATOR names a user-mode emulator that runs this (cross-built) binary;
// PeakKiB is then the emulator's whole process.
inline bool Emulated() {
  const char* emulator = std::getenv("KAVRO_BENCH_EMULATOR");
  return emulator && *emulator;
}

// Runs this binary again with `args` (argv[0] is `self`) and returns what it printed on standard
// output; exits the benchmark when the child fails. With KAVRO_BENCH_EMULATOR set (its words, e.g.
// "qemu-mipsel -L /usr/mipsel-linux-gnu"), the child runs under that emulator, since a host without
// a binfmt handler cannot start a foreign binary by itself.
inline std::string RunSelf(const char* self, std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> words;
  if (Emulated()) {
    std::istringstream emulator(std::getenv("KAVRO_BENCH_EMULATOR"));
    for (std::string word; emulator >> word;) words.push_back(word);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) std::exit(1);
    words.emplace_back(exe, static_cast<size_t>(n));
  } else {
    words.emplace_back(self);
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int spawned = Emulated()
                    ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                    : posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  if (spawned != 0) std::exit(1);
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
