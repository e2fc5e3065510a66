/*
 * Serves the router's local admin: each request passes through Handle, which first drops blocked
 * source networks, then requires the Host and any Origin to name the admin itself, before routing
 * health, the owner page and the API. API routes owner login, password and logout before the
 * bearer check, and everything else only after Authorized accepts an owner session or the admin
 * token. Login and password change share one rate limiter, keyed by route and client address, and
 * each counts only failed password checks. Coin box routes answer 503 when no coin box was given,
 * and keys matching no route fall through to the shop, then 404.
 */
#include "web/admin.h"

#include <openssl/crypto.h>

#include <optional>
#include <string_view>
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

// Its final "/" is kept in route keys, since RouteKey cuts one character less than its length.
constexpr std::string_view kAPIPrefix = "/local/api/";
constexpr std::string_view kUnbindPrefix = "DELETE /coinbox/";
constexpr char kLoginKey[] = "POST /owner/login";
constexpr char kPasswordKey[] = "POST /owner/password";

constexpr std::chrono::seconds kPairingWindow{120};
// A configured admin token shorter than this is never accepted.
constexpr size_t kMinTokenLength = 16;
// Seven days, the largest adjustment Adjust accepts.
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
  // Both inputs hash to 64 hex characters, so the compare below always covers equal lengths
  // whatever the inputs are.
  const std::string a = Sha256Hex(given);
  const std::string b = Sha256Hex(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A Host header (or the part of an Origin after its scheme) taken apart: the name or address
// without brackets, and the port, empty when none is written.
struct HostName {
  std::string_view name;
  std::string_view port;
  // Only a literal is accepted by OwnHost without matching a name.
  bool literal = false;  // an IP address rather than a name
};

// "a.b.c.d", "[v6]" or "name", each optionally followed by ":port". An IPv6 address must be in
// brackets; anything else that does not fit is nothing.
std::optional<HostName> SplitHost(std::string_view text) {
  HostName out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (out.name.find(':') == std::string_view::npos || !IpAddress::Parse(out.name)) {
      return std::nullopt;
    }
    out.literal = true;
  } else {
    const size_t colon = text.find(':');
    out.name = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
    out.literal = IpAddress::Parse(out.name).has_value();
  }
  if (out.name.empty()) return std::nullopt;
  if (!rest.empty()) {
    // Whatever follows the name must be ":" and a valid port; "name:" or "name:x" yields nothing.
    if (rest[0] != ':' || !ParsePort(rest.substr(1))) return std::nullopt;
    out.port = rest.substr(1);
  }
  return out;
}

// A name written with the root's final dot is the same name.
std::string_view WithoutRootDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// The admin is plain HTTP: a Host without a port means port 80.
std::string_view PortOr80(const HostName& h) { return h.port.empty() ? "80" : h.port; }

// The credential of an "authorization" header "Bearer <credential>" (that case, one space).
std::optional<std::string_view> Bearer(const http::Request& req) {
  // The match is case-sensitive and needs exactly one space, so "bearer x" or "Bearer  x" is
  // refused.
  constexpr std::string_view kScheme = "Bearer ";
  const std::string_view header = req.headers.Get("authorization");
  if (!header.starts_with(kScheme)) return std::nullopt;
  return header.substr(kScheme.size());
}

// The route key: "GET /owner/state" for GET "/local/api/owner/state".
std::string RouteKey(const http::Request& req) {
  // Only valid when the path starts with kAPIPrefix; both callers check that first. Cutting ten
  // characters keeps the path's leading "/".
  return req.method + " " + req.path.substr(kAPIPrefix.size() - 1);
}

// The "status" member of the health report; empty when it has none.
std::string HealthStatus(std::string_view report) {
  // Only the status reaches the unauthenticated /healthz; the full report needs authorisation.
  std::string status;
  json::Reader r(report);
  const json::BoundField fields[] = {{"status", &status}};
  // A report that does not read gives an empty status, not an error.
  if (!json::ReadBound(r, fields)) return std::string();
  return status;
}

}  // namespace

Result<engine::GrantResult> LocalAdjust(engine::Engine& engine, const std::string& mac,
                                        int64_t seconds, const std::string& reason,
                                        const std::string& key) {
  // The text is checked before normalising, and a NormalizeMac error is returned as is by TRY; the
  // normalised form keys the grant to the client.
  if (!IsMacText(mac)) return Fail("invalid MAC");
  const std::string normal = TRY(router::NormalizeMac(mac));
  // The 0 is the amount, so an adjustment adds time and no money.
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
      hosts_(std::move(options.hosts)),
      shop_(options.shop),
      login_limiter_(kLimLogin, options.limiter_now ? options.limiter_now : &Limiter::Clock::now) {}

bool Admin::AvoidsKeyDerivation(const http::Request& req) {
  // Paths outside the API never reach Login or ChangePassword.
  if (!req.path.starts_with(kAPIPrefix)) return true;
  const std::string key = RouteKey(req);
  return key != kLoginKey && key != kPasswordKey;
}

bool Admin::Blocked(const std::string& ip) const {
  // A link-local peer comes with its interface ("fe80::1%2"); the network is the address's.
  const std::string_view address = std::string_view(ip).substr(0, ip.find('%'));
  for (const Network& net : blocked_) {
    if (net.Contains(address)) return true;
  }
  return false;
}

bool Admin::OwnHost(std::string_view host) const {
  const std::optional<HostName> h = SplitHost(host);
  if (!h) return false;
  // Any IP literal is accepted, whatever the address.
  if (h->literal) return true;
  const std::string_view name = WithoutRootDot(h->name);
  if (EqualFold(name, "localhost")) return true;
  for (const std::string& listed : hosts_) {
    // Both sides lose a final dot and are compared without case, so "Router.Lan." matches a listed
    // "router.lan".
    if (EqualFold(name, WithoutRootDot(listed))) return true;
  }
  return false;
}

bool Admin::OwnRequest(const http::Request& req) const {
  const std::string_view host = req.headers.Get("host");
  if (!OwnHost(host)) return false;
  // Requests with no Origin, as from scripts and tools, pass on the Host alone.
  if (!req.headers.Has("origin")) return true;
  // A page of the admin's own sends its own origin; every other page, and a sandboxed or
  // opaque one ("null"), is foreign.
  constexpr std::string_view kScheme = "http://";
  const std::string_view origin = req.headers.Get("origin");
  if (!origin.starts_with(kScheme)) return false;
  const std::optional<HostName> o = SplitHost(origin.substr(kScheme.size()));
  const std::optional<HostName> h = SplitHost(host);
  return o && h && EqualFold(WithoutRootDot(o->name), WithoutRootDot(h->name)) &&
         PortOr80(*o) == PortOr80(*h);
}

bool Admin::AdminToken(std::string_view credential) const {
  return token_.size() >= kMinTokenLength && TokenOK(credential, token_);
}

bool Admin::Authorized(const http::Request& req) {
  const std::optional<std::string_view> credential = Bearer(req);
  if (!credential) return false;
  // An owner session is tried first; without an owner store only the admin token is accepted.
  if (owner_ && owner_->SessionOK(*credential)) return true;
  return AdminToken(*credential);
}

http::Response Admin::Handle(const http::Request& req) {
  const std::string ip = Peer(req);
  // Checked before the Host, so a blocked network gets 404 even for a foreign Host.
  if (Blocked(ip)) return http::ErrorResponse(404, "not_found");
  if (!OwnRequest(req)) return http::ErrorResponse(403, "forbidden");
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
  // Paths under the prefix go to API, which is what lets RouteKey cut the prefix.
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
  // These owner routes come before the bearer check, so they need no credential; Logout checks its
  // own session.
  if (owner_) {
    if (key == "GET /owner/state") return OwnerState();
    if (key == kLoginKey) return Login(req, ip);
    if (key == kPasswordKey) return ChangePassword(req, ip);
    if (key == "POST /owner/logout") return Logout(req);
  }
  if (!Authorized(req)) return http::ErrorResponse(401, "unauthorized");
  if (key == "GET /health") return Health();
  // Checked before any route that uses coin_box_, so none of them dereferences a null pointer. The
  // WiFi route is not in this list and works without a coin box.
  if (!coin_box_ &&
      (key == "GET /coinbox" || key == "POST /coinbox/pair" || key.starts_with(kUnbindPrefix))) {
    return http::ErrorResponse(503, "coinbox_unavailable");
  }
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
  // The key's remainder after "DELETE /coinbox/" is the chip ID, which Unbind validates.
  if (key.starts_with(kUnbindPrefix)) return Unbind(key.substr(kUnbindPrefix.size()));
  if (key == "POST /adjustments") return Adjust(req);
  if (key == "GET /sales" && sales_) {
    http::Response res;
    http::WriteJSON(res, 200, sales_());
    return res;
  }
  if (shop_) {
    // The shop sees only requests that passed Authorized and matched no route above; a shop that
    // declines falls through to 404.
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
  // The cast truncates, so 1.9 s left reports 1.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(owner_->WindowLeft());
  return http::JSONReply(200, [&](json::Writer& w) {
    w.BeginObject().Field("passwordSet", set);
    w.Field("resetWindowSeconds", static_cast<int64_t>(left.count()));
    w.Field("minPasswordLength", static_cast<int64_t>(owner::kMinPasswordBytes)).EndObject();
  });
}

// Only password checks that fail are counted: a post that carries no password (a page elsewhere
// posting plain text, say) must not lock the owner out.
http::Response Admin::Login(const http::Request& req, const std::string& ip) {
  const std::string limit_key = "login:" + ip;
  // Checked before the body is read, so an address that used its limit is refused even with the
  // right password.
  if (login_limiter_.Spent(limit_key)) return http::ErrorResponse(429, "rate_limited");
  std::string password;
  if (!ReadBody(req, {{"password", &password}}))
    return http::ErrorResponse(400, "validation_failed");
  Result<std::string> token = owner_->Login(password);
  // Cleared after Login, which needs it, and before any reply.
  OPENSSL_cleanse(password.data(), password.size());
  if (!token) {
    (void)login_limiter_.Allow(limit_key);
    return http::ErrorResponse(401, "invalid_password");
  }
  // A success clears this address's failures for the login key only; the "pw:" key keeps its
  // count.
  login_limiter_.Forget(limit_key);
  return http::JSONReply(
      200, [&](json::Writer& w) { w.BeginObject().Field("token", *token).EndObject(); });
}

http::Response Admin::ChangePassword(const http::Request& req, const std::string& ip) {
  const std::string limit_key = "pw:" + ip;
  if (login_limiter_.Spent(limit_key)) return http::ErrorResponse(429, "rate_limited");
  std::string password;
  if (!ReadBody(req, {{"newPassword", &password}})) {
    return http::ErrorResponse(400, "validation_failed");
  }
  const std::optional<std::string_view> credential = Bearer(req);
  const owner::Changer by{.session = credential.value_or(""),
                          .admin_token = credential && AdminToken(*credential)};
  Result<bool> via_button = owner_->SetPassword(password, by);
  // The change ended every session; the page carries on with a fresh one.
  Result<std::string> token =
      via_button ? owner_->Login(password) : Result<std::string>(std::string());
  OPENSSL_cleanse(password.data(), password.size());
  if (!via_button) {
    const std::string& why = via_button.error().text();
    // Failures are told apart by the error text, so it must match the store's constants exactly;
    // any other text is a save failure.
    if (why == owner::kPasswordTooShort) return http::ErrorResponse(400, "password_too_short");
    if (why == owner::kResetWindowClosed) {
      // The caller's right to change it was checked, and failed.
      (void)login_limiter_.Allow(limit_key);
      return http::ErrorResponse(403, "press_reset_button");
    }
    return http::ErrorResponse(500, "save_failed");
  }
  // A login refused here means the password changed again at once; the page logs in anew.
  const std::string fresh = token ? *token : std::string();
  return http::JSONReply(200, [&](json::Writer& w) {
    w.BeginObject().Field("ok", true).Field("viaButton", *via_button);
    w.Field("token", fresh).EndObject();
  });
}

http::Response Admin::Logout(const http::Request& req) {
  const std::optional<std::string_view> credential = Bearer(req);
  if (!credential || !owner_->EndSession(*credential)) {
    return http::ErrorResponse(401, "unauthorized");
  }
  return OKReply();
}

http::Response Admin::Unbind(const std::string& chip) {
  if (!IsChipID(chip)) return http::ErrorResponse(400, "bad_chip");
  // The unbind result is tested as a boolean; a false one becomes 500.
  if (!coin_box_->Unbind(chip)) return http::ErrorResponse(500, "unbind_failed");
  return OKReply();
}

http::Response Admin::CoinboxWifiReply() {
  // No WiFi details configured gives 404 rather than empty fields.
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
  // A body that fails to read, or any field out of range, gives the same 400: seconds from 1 to
  // 604800, a reason of at least 3 bytes and a key of at least 8.
  if (!ReadBody(req, {{"clientMac", &mac},
                      {"seconds", &seconds},
                      {"reason", &reason},
                      {"idempotencyKey", &key}}) ||
      seconds < 1 || seconds > kMaxAdjustSeconds || reason.size() < kMinReasonBytes ||
      key.size() < kMinIdempotencyKeyBytes) {
    return http::ErrorResponse(400, "validation_failed");
  }
  Result<engine::GrantResult> granted = on_adjust_(mac, seconds, reason, key);
  // The grant's error text becomes the error code of the 400 reply.
  if (!granted) return http::ErrorResponse(400, granted.error().text());
  // Created (201) is sent for a duplicate too, with duplicate set.
  return http::JSONReply(201, [&](json::Writer& w) {
    w.BeginObject().Field("transactionId", granted->TxID).Field("sessionId", granted->SessionID);
    w.Field("duplicate", granted->Duplicate).EndObject();
  });
}

}  // namespace kavro::web
