#pragma once

#include <string>
#include <string_view>

#include "core/file_ops.h"
#include "core/result.h"

namespace kavro {

// Replaces the whole file at `path` with `data` so that a reader or a restart sees either the
// complete old or the complete new content. The data goes to `path` + ".tmp" first, is flushed to
// storage, and is then renamed over `path`. The temporary file is created anew, with permission
// bits `mode` (before the file creation mask), even when an earlier one was left behind.
//
// On failure `path` is untouched and the temporary file is removed (a failure to open it leaves
// nothing to remove). Takes no lock: callers serialise writes to one path, since concurrent calls
// for the same path would share the temporary file. The directory is not flushed after the rename.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       FileOps& files = DefaultFileOps(), mode_t mode = 0640);

// Flushes the directory `dir` itself, so that files created or renamed in it survive a power
// loss. A file system that cannot flush directories (EINVAL, ENOTSUP) counts as success.
Status SyncDir(const std::string& dir, FileOps& files = DefaultFileOps());

// Reads the first `limit` bytes of the file at `path` (the whole file when `limit` is negative).
// A missing file fails with an error whose NotFound() is true.
Result<std::string> ReadFile(const std::string& path, FileOps& files = DefaultFileOps(),
                             int64_t limit = -1);

}  // namespace kavro
