#include "web/admin.h"

#include <openssl/crypto.h>

#include <utility>

#include "core/digest.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "http/respond.h"
#include "router/mac.h"
#include "web/body.h"
#include "web/owner_page.h"
#include "web/patterns.h"
#include "web/peer.h"

namespace kavro::web {
namespace {

constexpr std::string_view kAPIPrefix = "/local/api/";
constexpr std::string_view kUnbindPrefix = "DELETE /coinbox/";
constexpr char kLoginKey[] = "POST /owner/login";
constexpr char kPasswordKey[] = "POST /owner/password";

constexpr std::chrono::seconds kPairingWindow{120};
constexpr size_t kMinTokenLength = 16;
constexpr int64_t kMaxAdjustSeconds = 7 * 24 * 3600;
constexpr size_t kMinReasonBytes = 3;
constexpr size_t kMinIdempotencyKeyBytes = 8;

http::Response OKReply() {
  return http::JSONReply(200,
                         [](json::Writer& w) { w.BeginObject().Field("ok", true).EndObject(); });
}

// Compares digests, so the time taken tells neither where the texts differ nor whether their
// lengths do.
bool TokenOK(std::string_view given, std::string_view expected) {
  const std::string a = Sha256Hex(given);
  const std::string b = Sha256Hex(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The route key: "GET /owner/state" for GET "/local/api/owner/state".
std::string RouteKey(const http::Request& req) {
  return req.method + " " + req.path.substr(kAPIPrefix.size() - 1);
}

// The "status" member of the health report; empty when it has none.
std::string HealthStatus(std::string_view report) {
  std::string status;
  json::Reader r(report);
  const json::BoundField fields[] = {{"status", &status}};
  if (!json::ReadBound(r, fields)) return std::string();
  return status;
}

}  // namespace

Result<engine::GrantResult> LocalAdjust(engine::Engine& engine, const std::string& mac,
                                        int64_t seconds, const std::string& reason,
                                        const std::string& key) {
  if (!IsMacText(mac)) return Fail("invalid MAC");
  const std::string normal = TRY(router::NormalizeMac(mac));
  return engine.GrantCredit(ledger::kKindAdjustment,
                            ledger::IdempotencyKey(ledger::kLocalAdjustmentKeyPrefix, key), normal,
                            seconds, 0, reason);
}

Admin::Admin(Options options)
    : token_(std::move(options.token)),
      owner_(options.owner),
      health_(std::move(options.health)),
      sales_(std::move(options.sales)),
      coin_box_(options.coin_box),
      on_adjust_(std::move(options.on_adjust)),
      coinbox_wifi_(std::move(options.coinbox_wifi)),
      blocked_(std::move(options.blocked)),
      shop_(options.shop),
      login_limiter_(kLimLogin, options.limiter_now ? options.limiter_now : &Limiter::Clock::now) {}

bool Admin::AvoidsKeyDerivation(const http::Request& req) {
  if (!req.path.starts_with(kAPIPrefix)) return true;
  const std::string key = RouteKey(req);
  return key != kLoginKey && key != kPasswordKey;
}

bool Admin::Blocked(const std::string& ip) const {
  for (const Network& net : blocked_) {
    if (net.Contains(std::string_view(ip))) return true;
  }
  return false;
}

bool Admin::Authorized(const http::Request& req) {
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view header = req.headers.Get("authorization");
  if (!header.starts_with(kScheme)) return false;
  const std::string_view credential = header.substr(kScheme.size());
  if (owner_ && owner_->SessionOK(credential)) return true;
  return token_.size() >= kMinTokenLength && TokenOK(credential, token_);
}

http::Response Admin::Handle(const http::Request& req) {
  const std::string ip = Peer(req);
  if (Blocked(ip)) return http::ErrorResponse(404, "not_found");
  if (req.path == "/healthz") {
    const std::string status = HealthStatus(health_());
    return http::JSONReply(
        200, [&](json::Writer& w) { w.BeginObject().Field("status", status).EndObject(); });
  }
  if (req.path == "/" || req.path == "/local" || req.path == "/local/") return OwnerPage();
  if (req.path == "/local/page.js") {
    http::Response res;
    res.headers.Set("content-type", "text/javascript; charset=utf-8");
    res.body = OwnerPageScript();
    return res;
  }
  if (req.path.starts_with(kAPIPrefix)) return API(req, ip);
  return http::ErrorResponse(404, "not_found");
}

http::Response Admin::OwnerPage() {
  http::Response res;
  http::SetSecurityHeaders(res.headers);
  res.headers.Set("content-type", "text/html; charset=utf-8");
  res.headers.Set("content-security-policy",
                  "default-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  res.body = OwnerPageHtml();
  return res;
}

http::Response Admin::API(const http::Request& req, const std::string& ip) {
  const std::string key = RouteKey(req);
  if (owner_) {
    if (key == "GET /owner/state") return OwnerState();
    if (key == kLoginKey) return Login(req, ip);
    if (key == kPasswordKey) return ChangePassword(req, ip);
  }
  if (!Authorized(req)) return http::ErrorResponse(401, "unauthorized");
  if (key == "GET /health") return Health();
  if (key == "GET /coinbox") {
    http::Response res;
    http::WriteJSON(res, 200, coin_box_->StatusJSON());
    return res;
  }
  if (key == "POST /coinbox/pair") {
    coin_box_->OpenPairing(kPairingWindow);
    return http::JSONReply(200, [](json::Writer& w) {
      w.BeginObject().Field("ok", true);
      w.Field("pairingWindowSeconds", static_cast<int64_t>(kPairingWindow.count())).EndObject();
    });
  }
  if (key == "GET /coinbox/wifi") return CoinboxWifiReply();
  if (key.starts_with(kUnbindPrefix)) return Unbind(key.substr(kUnbindPrefix.size()));
  if (key == "POST /adjustments") return Adjust(req);
  if (key == "GET /sales" && sales_) {
    http::Response res;
    http::WriteJSON(res, 200, sales_());
    return res;
  }
  if (shop_) {
    if (std::optional<http::Response> res = shop_->Handle(key, req)) return std::move(*res);
  }
  return http::ErrorResponse(404, "not_found");
}

http::Response Admin::Health() {
  http::Response res;
  http::WriteJSON(res, 200, health_());
  return res;
}

http::Response Admin::OwnerState() {
  const bool set = owner_->PasswordSet();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(owner_->WindowLeft());
  return http::JSONReply(200, [&](json::Writer& w) {
    w.BeginObject().Field("passwordSet", set);
    w.Field("resetWindowSeconds", static_cast<int64_t>(left.count()));
    w.Field("minPasswordLength", static_cast<int64_t>(owner::kMinPasswordBytes)).EndObject();
  });
}

http::Response Admin::Login(const http::Request& req, const std::string& ip) {
  if (!login_limiter_.Allow("login:" + ip)) return http::ErrorResponse(429, "rate_limited");
  std::string password;
  if (!ReadBody(req, {{"password", &password}}))
    return http::ErrorResponse(400, "validation_failed");
  Result<std::string> token = owner_->Login(password);
  OPENSSL_cleanse(password.data(), password.size());
  if (!token) return http::ErrorResponse(401, "invalid_password");
  return http::JSONReply(
      200, [&](json::Writer& w) { w.BeginObject().Field("token", *token).EndObject(); });
}

http::Response Admin::ChangePassword(const http::Request& req, const std::string& ip) {
  if (!login_limiter_.Allow("pw:" + ip)) return http::ErrorResponse(429, "rate_limited");
  std::string password;
  if (!ReadBody(req, {{"newPassword", &password}})) {
    return http::ErrorResponse(400, "validation_failed");
  }
  Result<bool> via_button = owner_->SetPassword(password, Authorized(req));
  // The page carries on logged in with the new password; through the button every older
  // session has been ended first.
  Result<std::string> token =
      via_button ? owner_->Login(password) : Result<std::string>(std::string());
  OPENSSL_cleanse(password.data(), password.size());
  if (!via_button) {
    const std::string& why = via_button.error().text();
    if (why == owner::kPasswordTooShort) return http::ErrorResponse(400, "password_too_short");
    if (why == owner::kResetWindowClosed) return http::ErrorResponse(403, "press_reset_button");
    return http::ErrorResponse(500, "save_failed");
  }
  // A login refused here means the password changed again at once; the page logs in anew.
  const std::string fresh = token ? *token : std::string();
  return http::JSONReply(200, [&](json::Writer& w) {
    w.BeginObject().Field("ok", true).Field("viaButton", *via_button);
    w.Field("token", fresh).EndObject();
  });
}

http::Response Admin::Unbind(const std::string& chip) {
  if (!IsChipID(chip)) return http::ErrorResponse(400, "bad_chip");
  if (!coin_box_->Unbind(chip)) return http::ErrorResponse(500, "unbind_failed");
  return OKReply();
}

http::Response Admin::CoinboxWifiReply() {
  if (!coinbox_wifi_) return http::ErrorResponse(404, "no_coinbox_wifi");
  return http::JSONReply(200, [&](json::Writer& w) { WriteCoinboxWifi(w, *coinbox_wifi_); });
}

void WriteCoinboxWifi(json::Writer& w, const CoinboxWifi& wifi) {
  w.BeginObject().Field("ssid", wifi.SSID).Field("psk", wifi.PSK);
  w.Field("routerIp", wifi.RouterIP).EndObject();
}

http::Response Admin::Adjust(const http::Request& req) {
  std::string mac;
  int64_t seconds = 0;
  std::string reason;
  std::string key;
  if (!ReadBody(req, {{"clientMac", &mac},
                      {"seconds", &seconds},
                      {"reason", &reason},
                      {"idempotencyKey", &key}}) ||
      seconds < 1 || seconds > kMaxAdjustSeconds || reason.size() < kMinReasonBytes ||
      key.size() < kMinIdempotencyKeyBytes) {
    return http::ErrorResponse(400, "validation_failed");
  }
  Result<engine::GrantResult> granted = on_adjust_(mac, seconds, reason, key);
  if (!granted) return http::ErrorResponse(400, granted.error().text());
  return http::JSONReply(201, [&](json::Writer& w) {
    w.BeginObject().Field("transactionId", granted->TxID).Field("sessionId", granted->SessionID);
    w.Field("duplicate", granted->Duplicate).EndObject();
  });
}

}  // namespace kavro::web
