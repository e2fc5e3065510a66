#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/net.h"
#include "core/result.h"
#include "engine/engine.h"
#include "http/http.h"
#include "owner/store.h"
#include "web/limiter.h"
#include "web/shop.h"

namespace kavro::web {

// What the admin API does with the coin box: pairing, its status and unbinding a chip.
// Implementations are safe for concurrent use.
class CoinBox {
 public:
  virtual ~CoinBox() = default;
  // Lets one new box pair during the next `d`.
  virtual void OpenPairing(std::chrono::milliseconds d) = 0;
  // The status object the admin API shows, as JSON text.
  virtual std::string StatusJSON() = 0;
  virtual kavro::Status Unbind(const std::string& chip) = 0;
};

// The WiFi network coin boxes are told to join, and the router's address on it.
struct CoinboxWifi {
  std::string SSID;
  std::string PSK;
  std::string RouterIP;
};

// {"ssid", "psk", "routerIp"}: the form the admin API and the heartbeat both send.
void WriteCoinboxWifi(json::Writer& w, const CoinboxWifi& wifi);

// Grants a manual adjustment of `seconds` to the client `mac` once per idempotency `key`.
using AdjustFn = std::function<Result<engine::GrantResult>(
    const std::string& mac, int64_t seconds, const std::string& reason, const std::string& key)>;

// The adjustment of the running daemon: `mac` must be six hex pairs joined by ":" or "-" (either
// case), else "invalid MAC"; it is normalised and granted through the engine as kind
// "adjustment" under the key "local-adj:" + `key`, worth 0 centavos. A repeated key grants
// nothing and returns the first grant with Duplicate set.
Result<engine::GrantResult> LocalAdjust(engine::Engine& engine, const std::string& mac,
                                        int64_t seconds, const std::string& reason,
                                        const std::string& key);

// The HTTP handler of the local admin listener: the health probe "/healthz" and the JSON API under
// "/local/api/": the owner password routes (no authentication; the logout ends the owner session
// it carries), and for callers with the admin
// bearer token or an owner session the health report, the coin box's status, pairing and
// unbinding, its WiFi details and manual time adjustments.
//
// Requests from a blocked network are answered 404 "not_found" whatever they ask. Every other
// request must name the admin itself in its Host (an IP literal, "localhost" or one of the
// owner's `hosts`) and carry no Origin but the admin's own, else 403 "forbidden": a page that
// rebinds its own name to the router, or posts to it from elsewhere, gets nothing. The owner
// login and password routes share one rate limiter (8 failed checks per 900 s per client
// address, one key space each; a body that does not read is no check, and a login that succeeds
// clears its address's count); its window is fixed, so refused attempts do not extend it and the
// owner gets in again when it ends.
//
// Thread-safe: Handle may run on any number of request threads at once. The handler holds no lock
// while it calls the store, the coin box, the health function or the adjustment.
class Admin {
 public:
  // The health report as one JSON object.
  using HealthFn = std::function<std::string()>;

  struct Options {
    // The admin bearer token; honoured only when it has at least 16 characters.
    std::string token;
    owner::Store* owner = nullptr;  // absent: no owner routes, no owner sessions
    HealthFn health;                // required
    // Absent when the coin box server could not start: its routes answer 503
    // "coinbox_unavailable" rather than pretend.
    CoinBox* coin_box = nullptr;
    AdjustFn on_adjust;  // required
    std::optional<CoinboxWifi> coinbox_wifi;
    std::vector<Network> blocked;  // source networks that get 404 for everything
    // Names besides IP literals and "localhost" that the admin answers to in a Host header
    // (KAVRO_ADMIN_HOSTS), compared without regard to case.
    std::vector<std::string> hosts;
    Limiter::NowFn limiter_now;  // the rate limiter's clock; the steady clock when null
    // The owner's sales summary as one JSON object (see SalesSummary); absent: no such route.
    std::function<std::string()> sales;
    Shop* shop = nullptr;  // the owner's shop routes; absent: none
  };

  // Everything given must outlive the handler.
  explicit Admin(Options options);
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  http::Response Handle(const http::Request& req);

  // False for the owner login and password change, which derive a password key (tenths of a
  // second on a router). The server runs every other request on workers of its own, so that
  // logins waiting for their turn never hold up the rest of the API.
  static bool AvoidsKeyDerivation(const http::Request& req);

 private:
  bool Blocked(const std::string& ip) const;
  bool OwnHost(std::string_view host) const;
  // The Host is the admin's own and so is the Origin, when one is sent.
  bool OwnRequest(const http::Request& req) const;
  // The bearer credential is a live owner session or the admin token.
  bool Authorized(const http::Request& req);
  bool AdminToken(std::string_view credential) const;
  http::Response OwnerPage();
  http::Response Health();
  http::Response API(const http::Request& req, const std::string& ip);
  http::Response OwnerState();
  http::Response Login(const http::Request& req, const std::string& ip);
  http::Response ChangePassword(const http::Request& req, const std::string& ip);
  http::Response Logout(const http::Request& req);
  http::Response Unbind(const std::string& chip);
  http::Response CoinboxWifiReply();
  http::Response Adjust(const http::Request& req);

  // Set once by the constructor and never changed.
  const std::string token_;
  owner::Store* const owner_;
  const HealthFn health_;
  const std::function<std::string()> sales_;
  CoinBox* const coin_box_;
  const AdjustFn on_adjust_;
  const std::optional<CoinboxWifi> coinbox_wifi_;
  const std::vector<Network> blocked_;
  const std::vector<std::string> hosts_;
  Shop* const shop_;

  Limiter login_limiter_;  // guards itself
};

}  // namespace kavro::web
