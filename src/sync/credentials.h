#pragma once

#include <string>

#include "core/file_ops.h"
#include "core/result.h"

namespace kavro::sync {

// The device's identity towards its cloud.
struct Credentials {
  std::string CloudURL;  // without trailing "/"
  std::string DeviceID;
  std::string DeviceSecret;  // key of every HMAC the device computes towards the cloud
};

// The error of a credentials file that holds no usable identity. Setup tells it from the others:
// such a file may be replaced, a file it could not read may not.
inline constexpr char kInvalidCredentialsFile[] = "invalid credentials file";

// The error of a cloud URL that CloudURLAllowed refuses.
inline constexpr char kCloudURLRefused[] = "cloud URL must be https://";

// Reads the credentials file; fails with kInvalidCredentialsFile when it is not JSON or lacks a
// field. A read failure is returned unchanged, so that a missing file (no identity yet: setup may
// start) can be told from a damaged one (never start setup over it).
Result<Credentials> LoadCredentials(const std::string& path, FileOps& files = DefaultFileOps());

// Writes the credentials file indented by two spaces, keys in the order "cloudUrl", "deviceId",
// "deviceSecret". The file holds the device secret, so it is created with mode 0600 from the
// first byte rather than narrowed after the rename.
Status SaveCredentials(const std::string& path, const Credentials& creds,
                       FileOps& files = DefaultFileOps());

// True for "https://..." and for plain HTTP to the loopback host with an optional port and
// nothing after it; the credentials of any other URL are refused.
bool CloudURLAllowed(std::string_view url);

}  // namespace kavro::sync
