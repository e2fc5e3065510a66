/*
 * Loads and saves the device's cloud credentials as a JSON object with cloudUrl, deviceId and
 * deviceSecret, and decides which cloud URLs are allowed. Loading fails when a member does not
 * decode or is empty. It refuses a URL that is neither https nor a bare local http host with an
 * optional numeric port, then strips trailing slashes. Saving writes indented JSON atomically with
 * mode 0600.
 */
#include "sync/credentials.h"

#include <iterator>

#include "core/atomic_file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace kavro::sync {
namespace {

constexpr json::Field<Credentials> kCredentialFields[] = {
    json::Member<&Credentials::CloudURL>("cloudUrl"),
    json::Member<&Credentials::DeviceID>("deviceId"),
    json::Member<&Credentials::DeviceSecret>("deviceSecret"),
};

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool CloudURLAllowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  for (std::string_view host : {"http://localhost", "http://127.0.0.1"}) {
    if (!url.starts_with(host)) continue;
    std::string_view rest = url.substr(host.size());
    if (rest.empty()) return true;
    return rest.size() > 1 && rest[0] == ':' && AllDigits(rest.substr(1));
  }
  return false;
}

Result<Credentials> LoadCredentials(const std::string& path, FileOps& files) {
  Result<std::string> text = ReadFile(path, files);
  if (!text) return Fail(text.error());
  json::Reader r(*text);
  Credentials c;
  if (!json::ReadObject(r, c, json::FieldTable<Credentials>(kCredentialFields)) ||
      c.CloudURL.empty() || c.DeviceID.empty() || c.DeviceSecret.empty()) {
    return Fail(kInvalidCredentialsFile);
  }
  // Tested before the trailing slashes go, so "http://127.0.0.1/" stays refused.
  if (!CloudURLAllowed(c.CloudURL)) return Fail(kCloudURLRefused);
  while (c.CloudURL.ends_with('/')) c.CloudURL.pop_back();
  return c;
}

Status SaveCredentials(const std::string& path, const Credentials& creds, FileOps& files) {
  json::Writer w({.indent = 2});
  json::WriteObject(w, creds, json::FieldTable<Credentials>(kCredentialFields));
  std::string text = w.Take();
  text += '\n';
  return WriteFileAtomic(path, text, files, 0600);
}

}  // namespace kavro::sync
