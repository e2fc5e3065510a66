/*
 * Saves an identity through sync::SaveCredentials, then re-applies mode 0600 ignoring chmod
 * failure, and sorts which load errors allow overwriting.
 */
#include "setup/identity.h"

#include <sys/stat.h>

namespace kavro::setup {

Status SaveIdentity(const std::string& path, const sync::Credentials& creds, FileOps& files) {
  TRY(sync::SaveCredentials(path, creds, files));
  (void)::chmod(path.c_str(), 0600);
  return Ok();
}

bool MayReplaceCredentials(const Error& load_error) {
  return load_error.NotFound() || load_error.text() == sync::kInvalidCredentialsFile;
}

}  // namespace kavro::setup
