#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavro {

// One open file. Offsets and sizes are 64-bit on every target. A File is not thread-safe: its
// owner serialises calls. Destroying a File that is still open closes it and drops the result.
class File {
 public:
  File() = default;
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to `n` bytes at the current position; returns how many were read, 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of `data` at the current position, looping over short writes. On failure a
  // prefix of `data` may have reached the file.
  virtual Status Write(std::string_view data) = 0;
  // Flushes the file's data and metadata to storage.
  virtual Status Sync() = 0;
  // Sets the file's length; the position is not moved.
  virtual Status Truncate(int64_t size) = 0;
  // Moves the position to `offset`, counted from the start.
  virtual Status Seek(int64_t offset) = 0;
  // Closes the file. Every later call fails.
  virtual Status Close() = 0;
};

// The file operations the ledger needs, as one injectable interface so that tests can make any
// step fail. Implementations are thread-safe; the Files they return are not.
class FileOps {
 public:
  FileOps() = default;
  virtual ~FileOps() = default;
  FileOps(const FileOps&) = delete;
  FileOps& operator=(const FileOps&) = delete;

  // Opens `path` with open(2) `flags` (O_CLOEXEC is always added) and, when a file is created,
  // permission bits `mode` before the process's file creation mask.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) = 0;
  // Creates the directory `path` and every missing parent with `mode`; an existing directory
  // is fine.
  virtual Status MkdirAll(const std::string& path, mode_t mode) = 0;
  // Renames `from` to `to`, replacing any file at `to`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
};

// The POSIX implementation, shared by the whole process; it lives as long as the process.
FileOps& DefaultFileOps();

// The directory part of `path`: "a/b/c" gives "a/b", "c" gives ".", "/c" gives "/".
std::string DirName(std::string_view path);

}  // namespace kavro
