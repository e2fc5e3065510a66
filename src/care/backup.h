#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_ops.h"
#include "core/result.h"

namespace kavro::care {

// Sizes of a configuration archive that are sent.
inline constexpr int64_t kMaxBackupBytes = 512 * 1024;
// What a sent archive may hold unpacked (its tar stream).
inline constexpr int64_t kMaxBackupUnpackedBytes = 4 * 1024 * 1024;
// How much of the firmware tool's archive is unpacked at most; what is left out (a large ledger)
// is skipped, not held, so this bounds time rather than memory.
inline constexpr int64_t kMaxToolUnpackedBytes = 64 * 1024 * 1024;

// What of the firmware tool's archive goes into a backup. The firmware keeps the daemon's whole
// directory across upgrades, and with it the device's keys, the owner's password, the coin box
// keys and the sales record: none of that may leave the router. Paths are absolute.
struct BackupScope {
  // The daemon's directory: of everything in it only `env_file` goes in.
  std::string own_dir = "/etc/kavro";
  // The settings file: goes in with the values of secret settings emptied (BlankSecretSettings).
  std::string env_file = "/etc/kavro/kavrod.env";
  // Files or directories left out wherever they are, such as the data directory and the
  // credentials file when they were moved out of `own_dir`.
  std::vector<std::string> left_out;
};

struct Backup {
  std::string archive_b64;  // the archive in standard base64 with "=" fill
  std::string sha256;       // lower-case hex SHA-256 of the archive bytes
  int64_t size_bytes = 0;
};

// Makes a configuration archive with the firmware tool: runs `sysupgrade` with "-b" and a file in
// a fresh directory "kavro-cfg-*" under `temp_base`, within `limit`, then rewrites the tool's
// gzip-compressed tar archive to hold only what `scope` lets through: entries in the tool's order,
// left-out entries (and anything under an earlier "kavro-cfg-*" directory) dropped, the settings
// file blanked. The directory is removed with its contents on every way out. A stop request ends
// the tool as the limit does, and the rewriting with "cancelled". Fails with
//  - "sysupgrade -b: <cause> <output>" when the tool fails (its output redacted, last 300 bytes);
//  - "backup archive unreadable: <why>" when the tool's archive is not a gzip-compressed tar that
//    this reader follows, or unpacks to more than kMaxToolUnpackedBytes;
//  - "backup size <n> unpacked out of range" when what goes in exceeds kMaxBackupUnpackedBytes;
//  - "backup size <n> out of range" for a result of more than kMaxBackupBytes bytes;
//  - the file error when the directory cannot be made or the archive cannot be read.
// The archive is read through `files`. Blocks the calling thread.
Result<Backup> BackupConfig(const std::string& sysupgrade, std::chrono::milliseconds limit,
                            const std::string& temp_base, const BackupScope& scope,
                            std::stop_token stop = {}, FileOps& files = DefaultFileOps());

// The settings file `text` with the value of every setting whose name holds KEY, PSK, PASS,
// SECRET or TOKEN (any case) removed, commented-out lines included: "A_TOKEN=x" becomes
// "A_TOKEN=", which reads as the default. Every other byte stays.
std::string BlankSecretSettings(std::string_view text);

}  // namespace kavro::care
