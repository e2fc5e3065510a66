#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "core/file_ops.h"
#include "core/result.h"

namespace kavro::care {

// Sizes of a configuration archive that are sent.
inline constexpr int64_t kMaxBackupBytes = 512 * 1024;

struct Backup {
  std::string archive_b64;  // the archive in standard base64 with "=" fill
  std::string sha256;       // lower-case hex SHA-256 of the archive bytes
  int64_t size_bytes = 0;
};

// Makes a configuration archive with the firmware tool: runs `sysupgrade` with "-b" and a file in
// a fresh directory "kavro-cfg-*" under `temp_base`, within `limit`. The directory is removed with
// its contents on every way out. A stop request ends the tool as the limit does. Fails with
//  - "sysupgrade -b: <cause> <output>" when the tool fails (its output redacted, last 300 bytes);
//  - "backup size <n> out of range" for an archive of 0 or more than kMaxBackupBytes bytes;
//  - the file error when the directory cannot be made or the archive cannot be read.
// The archive itself is not redacted. The archive is read through `files`. Blocks the calling
// thread.
Result<Backup> BackupConfig(const std::string& sysupgrade, std::chrono::milliseconds limit,
                            const std::string& temp_base, std::stop_token stop = {},
                            FileOps& files = DefaultFileOps());

}  // namespace kavro::care
