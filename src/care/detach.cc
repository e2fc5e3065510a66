#include "care/detach.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "core/spawn.h"

namespace kavro::care {

Status StartUpdate(const std::string& program, const std::string& package,
                   const std::string& version) {
  struct stat st;
  if (stat(program.c_str(), &st) != 0) {
    const int err = errno;
    return Fail(Error::Errno("self-update script missing: stat " + program, err));
  }
  Result<pid_t> spawned = SpawnProgram(program, {package, version}, {.detach = true});
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;
  // Only this pid is waited for, so the program runner's own waits are not disturbed.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace kavro::care
