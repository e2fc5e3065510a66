/*
 * Takes an exclusive, non-blocking flock on the data directory's lock file and returns the open
 * descriptor, which keeps the lock for as long as it stays open.
 */
#include "app/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace kavro::app {
namespace {

constexpr mode_t kLockFileMode = 0640;

}  // namespace

Result<Fd> LockDataDir(const std::string& dir) {
  const std::string path = dir + "/" + kLockFileName;
  // O_NOFOLLOW makes the open fail when the lock path is a symlink; the 0640 mode applies only
  // when the file is created and is still reduced by the umask.
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode));
  if (fd.get() < 0) return FailErrno("open " + path);
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Busy is reported even when the lock is held by this same process through another open, as
    // the lock test does, because flock conflicts between separate opens of the same file.
    if (errno == EWOULDBLOCK) {
      return Fail(
          Error::WithErrno("data directory " + dir + " is in use by another kavrod", EWOULDBLOCK));
    }
    return FailErrno("lock " + path);
  }
  return fd;
}

}  // namespace kavro::app
