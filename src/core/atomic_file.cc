#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kavro {

Status WriteFileAtomic(const std::string& path, std::string_view data, FileOps& files,
                       mode_t mode) {
  const std::string tmp = path + ".tmp";
  // A leftover temporary file would keep its own permission bits through the open and the
  // rename, and the file may hold a secret: start from a new file. A failure shows at the open.
  (void)::unlink(tmp.c_str());
  std::unique_ptr<File> f = TRY(files.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode));
  // On the error paths the File's destructor closes the descriptor; its result no longer
  // matters because the rename will not happen. The half-written copy goes at once: on a full
  // flash it holds the last free blocks, and every append after it would fail until the next
  // attempt, which would fill them again.
  Status done = f->Write(data);
  if (done) done = f->Sync();
  if (done) done = f->Close();
  if (done) done = files.Rename(tmp, path);
  if (!done) {
    f.reset();
    (void)::unlink(tmp.c_str());
  }
  return done;
}

Status SyncDir(const std::string& dir, FileOps& files) {
  std::unique_ptr<File> d = TRY(files.Open(dir, O_RDONLY | O_DIRECTORY, 0));
  if (Status synced = d->Sync();
      !synced && synced.error().errnum() != EINVAL && synced.error().errnum() != ENOTSUP) {
    return synced;
  }
  return d->Close();
}

Result<std::string> ReadFile(const std::string& path, FileOps& files, int64_t limit) {
  std::unique_ptr<File> f = TRY(files.Open(path, O_RDONLY, 0));
  std::string out;
  // On the heap: files are read from worker threads, whose stacks are small on the router.
  std::vector<char> buf(64 * 1024);
  while (limit < 0 || static_cast<int64_t>(out.size()) < limit) {
    size_t want = buf.size();
    if (limit >= 0) want = std::min<int64_t>(want, limit - static_cast<int64_t>(out.size()));
    size_t n = TRY(f->Read(buf.data(), want));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  TRY(f->Close());
  return out;
}

}  // namespace kavro
