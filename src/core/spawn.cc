/*
 * Starts a program through posix_spawn without waiting for it. SpawnSetup holds the attribute and
 * file-action objects for one call and releases whichever were initialised when it leaves scope.
 * Configure fills them from SpawnOptions: a new process group or session, an empty signal mask,
 * every signal at its default, standard input from /dev/null, and standard output and error onto
 * the given descriptor or /dev/null. SpawnProgram then builds argv and spawns with the daemon's
 * environment.
 */
#include "core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kavro {
namespace {

// posix_spawn's attribute and file-action objects, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    // Each init result is kept, so the destructor destroys only what was initialised and Configure
    // can refuse with ENOMEM.
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns the first error. Each call reports only errors we cannot cause with these arguments,
  // but a failure is still kept rather than starting a program set up halfway.
  int Configure(const SpawnOptions& options) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    const short group = options.detach ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    int rc =
        posix_spawnattr_setflags(&attr_, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A process group of 0 makes the child's own pid its group id.
    if (rc == 0 && !options.detach) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    // With the full set, signals that the daemon ignores or handles start at their defaults in the
    // child.
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (rc != 0) break;
      rc = options.output >= 0
               ? posix_spawn_file_actions_adddup2(&actions_, options.output, fd)
               : posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0);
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

Result<pid_t> SpawnProgram(const std::string& path, const std::vector<std::string>& args,
                           const SpawnOptions& options) {
  SpawnSetup setup;
  if (int rc = setup.Configure(options); rc != 0) return FailErrno("start " + path, rc);

  std::vector<char*> argv;
  // Two extra slots: one for argv[0] and one for the terminating null.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so rc goes straight to
  // FailErrno.
  if (int rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
      rc != 0) {
    return FailErrno("start " + path, rc);
  }
  return pid;
}

}  // namespace kavro
