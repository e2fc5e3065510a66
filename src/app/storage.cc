#include "app/storage.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace kavro::app {

Result<int64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return FailErrno("statvfs " + path);
  // Both factors are unsigned and may each be large on a big volume; multiplying in 64 bits with
  // an overflow check keeps the 32-bit build exact.
  uint64_t blocks = st.f_bavail;
  uint64_t size = st.f_frsize;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks, size, &bytes) ||
      bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(bytes);
}

bool EnoughSpace(const Result<int64_t>& free, int64_t need) { return !free || *free >= need; }

bool StorageOK(const std::string& dir, int64_t need) { return EnoughSpace(FreeBytes(dir), need); }

}  // namespace kavro::app
