#pragma once

#include <string>

#include "core/file_ops.h"
#include "core/result.h"
#include "sync/credentials.h"

namespace kavro::setup {

// Writes the device identity received from the cloud as the credentials file: atomically, mode
// 0600 from the first byte, and 0600 again after the rename in case the temporary file was left
// wider by an earlier writer (a failure of that last step is not reported).
Status SaveIdentity(const std::string& path, const sync::Credentials& creds,
                    FileOps& files = DefaultFileOps());

// Whether setup may write a new identity where loading the credentials file failed with
// `load_error`: only when the file does not exist or holds no usable identity. A file that could
// not be read, or whose identity names a refused cloud URL, may still be a good identity, and
// setup never replaces one.
bool MayReplaceCredentials(const Error& load_error);

}  // namespace kavro::setup
