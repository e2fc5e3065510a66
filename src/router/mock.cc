/*
 * An in-memory driver. Authorize and Disconnect edit a MAC-to-seconds map under one mutex, which
 * Granted and Grants read; LookupMac and Capabilities touch no state.
 */
#include "router/mock.h"

#include <cstdio>

#include "core/json_writer.h"
#include "router/arp.h"

namespace kavro::router {

// The rate arguments are ignored, and a repeat grant overwrites the stored seconds rather than
// adding to them.
Status Mock::Authorize(const std::string& mac, int64_t seconds, int64_t, int64_t) {
  std::lock_guard lock(mu_);
  auth_[mac] = seconds;
  return Ok();
}

Status Mock::Disconnect(const std::string& mac) {
  std::lock_guard lock(mu_);
  auth_.erase(mac);
  return Ok();
}

Result<std::string> Mock::LookupMac(const std::string& ip) {
  std::optional<IPv4> v4 = ParseIPv4(ip);
  if (!v4) return std::string();
  // Room for six two-digit hex groups with five colons (17 characters) plus the terminator.
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", (*v4)[0], (*v4)[1], (*v4)[2],
                (*v4)[3]);
  return std::string(mac);
}

std::string Mock::Capabilities() {
  json::Writer w;
  w.BeginObject().Field("adapter", "mock").Field("adapterVersion", "0.1.0");
  w.Key("notes").BeginArray().String("Simulated router — no network is controlled.").EndArray();
  w.Key("platform").BeginObject().Key("model").Null().Field("name", "mock");
  w.Key("version").Null().EndObject();
  w.Key("supported").BeginObject().Field("authorizeClient", true).EndObject();
  w.EndObject();
  return w.Take();
}

std::optional<int64_t> Mock::Granted(const std::string& mac) const {
  std::lock_guard lock(mu_);
  auto it = auth_.find(mac);
  if (it == auth_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, int64_t> Mock::Grants() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so callers can read it while other threads keep granting.
  return auth_;
}

}  // namespace kavro::router
