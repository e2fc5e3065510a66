#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/file_ops.h"
#include "core/http_client.h"
#include "core/result.h"

namespace kavro::care {

// Sizes of a software package that are fetched.
inline constexpr int64_t kMaxPackageBytes = 50 * 1024 * 1024;

struct DownloadRequest {
  std::string url;                     // http or https only
  std::string sha256;                  // 64 lower-case hex digits
  int64_t size = 0;                    // exact length of the body, 1 to kMaxPackageBytes
  std::string path;                    // where the package goes; a file already there is replaced
  std::chrono::milliseconds limit{0};  // for the whole transfer; zero is the client's own limit
};

// Fetches `request.url` with GET (no device credentials) into `request.path`, created with mode
// 0666 before the file creation mask, while counting and hashing the body; at most size + 1 bytes
// are taken. Nothing is fetched for a size out of range ("bad size") or a malformed digest ("bad
// sha256"). Then fails with the transport error (a stop request included), "download: HTTP <n>"
// for any status but 200, the file error, "size mismatch: got <n>, want <size>" or "sha256
// mismatch". After any failure no file is left at the path, unless the file could not be made.
// Blocks the calling thread.
Status Download(std::stop_token stop, HttpClient& client, const DownloadRequest& request,
                FileOps& files = DefaultFileOps());

}  // namespace kavro::care
