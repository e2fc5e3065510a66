#pragma once

#include <string>
#include <string_view>

#include "core/file_ops.h"
#include "core/http_client.h"
#include "core/result.h"
#include "sync/credentials.h"

namespace kavro::setup {

// The software version the enrollment request reports, whatever the running version.
inline constexpr std::string_view kEnrollSoftwareVersion = "kavrod-0.1.0";

// Turns a one-time claim token into the device's identity: POSTs the claim, unsigned, to
// `cloud_url` (trailing "/" removed, no scheme test: the next start makes it) through `http`,
// with no limit of its own, and writes the credentials file at `path` atomically with mode 0600
// from the first byte.
//
// A transport failure is returned as it is. A reply of status 300 or more, or one without a
// "deviceId", fails with "enrollment failed: " and the cloud's error code (empty when it gave
// none, also when the reply is not JSON). A failed write is returned and no identity with it.
Result<sync::Credentials> Enroll(HttpClient& http, std::string_view cloud_url,
                                 const std::string& claim_token, const std::string& name,
                                 const std::string& path, FileOps& files = DefaultFileOps());

}  // namespace kavro::setup
