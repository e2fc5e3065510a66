#include "care/detach.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace kavro::care {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A new session with default signal handling and an empty mask, so nothing the daemon set up
  // reaches the updater; every standard stream on the null device. Returns the first error.
  int Configure() {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0);
    }
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace

Status StartUpdate(const std::string& program, const std::string& package,
                   const std::string& version) {
  struct stat st;
  if (stat(program.c_str(), &st) != 0) {
    const int err = errno;
    return Fail(Error::Errno("self-update script missing: stat " + program, err));
  }
  SpawnSetup setup;
  if (int rc = setup.Configure(); rc != 0) return FailErrno("start " + program, rc);

  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(package.c_str()),
                             const_cast<char*>(version.c_str()), nullptr};
  pid_t pid = -1;
  if (int rc =
          posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
      rc != 0) {
    return FailErrno("start " + program, rc);
  }
  // Only this pid is waited for, so the program runner's own waits are not disturbed.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace kavro::care
