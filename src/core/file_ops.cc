#include "core/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavro {
namespace {

// The 32-bit router build must still address journals past 2 GiB.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

// Every system call failure becomes an Error here, naming the operation and the file.
std::unexpected<Error> SysFail(std::string_view op, const std::string& path, int errnum = errno) {
  std::string what(op);
  what += ' ';
  what += path;
  return FailErrno(what, errnum);
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return SysFail("read", path_);
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t put = ::write(fd_, data.data(), data.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return SysFail("write", path_);
      }
      // write(2) returning 0 for a non-empty buffer makes no progress; treat it as an I/O error
      // rather than spinning.
      if (put == 0) return SysFail("write", path_, EIO);
      data.remove_prefix(static_cast<size_t>(put));
    }
    return Ok();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return SysFail("fsync", path_);
    return Ok();
  }

  Status Truncate(int64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return SysFail("truncate", path_);
    }
    return Ok();
  }

  Status Seek(int64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return SysFail("seek", path_);
    return Ok();
  }

  Status Close() override {
    if (fd_ < 0) return SysFail("close", path_, EBADF);
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone whatever close(2) says, so it is never retried (not even on EINTR).
    if (::close(fd) != 0) return SysFail("close", path_);
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileOps final : public FileOps {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return SysFail("open", path);
    return std::make_unique<PosixFile>(fd, path);
  }

  Status MkdirAll(const std::string& path, mode_t mode) override {
    // Walk the prefixes ending at each separator, then the whole path.
    for (size_t end = 1; end <= path.size(); ++end) {
      if (end < path.size() && path[end] != '/') continue;
      if (path[end - 1] == '/') continue;  // a leading or doubled separator
      std::string dir = path.substr(0, end);
      if (::mkdir(dir.c_str(), mode) == 0) continue;
      if (errno != EEXIST) return SysFail("mkdir", dir);
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0) return SysFail("stat", dir);
      if (!S_ISDIR(st.st_mode)) return SysFail("mkdir", dir, ENOTDIR);
    }
    return Ok();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return SysFail("rename", from + " to " + to);
    return Ok();
  }
};

}  // namespace

FileOps& DefaultFileOps() {
  static PosixFileOps* ops = new PosixFileOps();
  return *ops;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace kavro
