// The portal's request dispatch and its API routes; the status document is in portal_status.cc.

#include "web/portal.h"

#include <utility>

#include "core/json_reader.h"
#include "http/respond.h"
#include "web/body.h"
#include "web/patterns.h"
#include "web/peer.h"
#include "web/static_files.h"

namespace kavro::web {
namespace {

constexpr std::string_view kAPIPrefix = "/api/portal/";
constexpr std::string_view kQRPath = "/api/portal/setup/qr.png";
constexpr std::string_view kStatusPath = "/api/portal/status";
constexpr std::string_view kPaymentsPath = "/api/portal/payments";

// Setup access lets the owner's phone reach the claim page for half an hour, at full speed.
constexpr int64_t kSetupSeconds = 1800;

bool ValidTestPulses(int64_t pulses) {
  return pulses == 1 || pulses == 5 || pulses == 10 || pulses == 20;
}

// The string member "paymentId" of the JSON object `text` (empty when there is none or it is
// not a string); nothing when `text` is not one JSON object.
std::optional<std::string> PaymentIDOf(std::string_view text) {
  json::Reader r(text);
  if (r.Peek() != json::Reader::Kind::kObject || !r.BeginObject()) return std::nullopt;
  static constexpr std::string_view kFields[] = {"paymentId"};
  std::string id;
  std::string key;
  while (r.NextMember(key)) {
    if (json::MatchField(key, kFields) == 0 && r.Peek() == json::Reader::Kind::kString) {
      if (!r.ReadString(id)) break;
    } else if (!r.Skip()) {
      break;
    }
  }
  if (!r.ok() || !r.AtEnd()) return std::nullopt;
  return id;
}

// True when `text` is one JSON object.
bool IsObject(std::string_view text) {
  json::Reader r(text);
  return r.Peek() == json::Reader::Kind::kObject && r.Skip() && r.AtEnd();
}

// A payment's status is a few hundred bytes; a larger answer is passed on but not kept.
constexpr size_t kMaxKeptAnswerBytes = 16384;

}  // namespace

// The device's one turn at the cloud, held while its payment call is in flight and given back
// however the call ends.
class Portal::CloudTurn {
 public:
  // Takes the turn of `mac`; the caller holds `payments_mu_`.
  CloudTurn(Portal& portal, const std::string& mac)
      : portal_(portal), mac_(mac), taken_(portal.cloud_turns_.insert(mac).second) {}
  ~CloudTurn() {
    if (!taken_) return;
    std::lock_guard lock(portal_.payments_mu_);
    portal_.cloud_turns_.erase(mac_);
  }
  CloudTurn(const CloudTurn&) = delete;
  CloudTurn& operator=(const CloudTurn&) = delete;

  // False while an earlier call of the device is in flight.
  bool taken() const { return taken_; }

 private:
  Portal& portal_;
  const std::string mac_;
  const bool taken_;
};

Portal::Portal(Options options)
    : engine_(options.engine),
      router_(options.router),
      files_(std::move(options.dir)),
      payments_(options.payments),
      cloud_ok_(std::move(options.cloud_ok)),
      sim_(options.sim),
      setup_(options.setup),
      vouchers_(options.vouchers),
      clock_(options.clock ? options.clock : &DefaultClock()),
      status_limiter_(kLimR, options.limiter_now ? options.limiter_now : &Limiter::Clock::now),
      post_limiter_(kLimW, options.limiter_now ? options.limiter_now : &Limiter::Clock::now),
      voucher_limiter_(kLimV, options.limiter_now ? options.limiter_now : &Limiter::Clock::now),
      follow_limiter_(kLimP, options.limiter_now ? options.limiter_now : &Limiter::Clock::now),
      setup_phones_(std::move(options.setup_file),
                    options.files ? *options.files : DefaultFileOps()) {}

std::string Portal::MacOf(const std::string& ip) {
  Result<std::string> mac = router_->LookupMac(ip);
  return mac ? *mac : std::string();
}

bool Portal::PaymentsUsable() {
  return payments_ && payments_->Available() && cloud_ok_ && cloud_ok_();
}

bool Portal::ServesFile(const http::Request& req) {
  return (req.method == "GET" || req.method == "HEAD") && !req.path.starts_with(kAPIPrefix);
}

bool Portal::WaitsOnCloud(const http::Request& req) {
  if (req.method == "POST") return req.path == kPaymentsPath;
  return req.method == "GET" && req.path.starts_with(kPaymentsPath) &&
         req.path.size() > kPaymentsPath.size() && req.path[kPaymentsPath.size()] == '/';
}

http::Response Portal::Handle(const http::Request& req) {
  const std::string ip = Peer(req);
  const std::string& path = req.path;
  http::Response res;
  if (ServesFile(req)) {
    res = files_.Serve(req);
  } else if (!path.starts_with(kAPIPrefix)) {
    res = http::ErrorResponse(405, "method_not_allowed");
  } else if (req.method == "GET") {
    if (path == kQRPath && setup_) {
      res = QRImage();
    } else if (path == kStatusPath) {
      res = StatusReply(ip);
    } else if (std::optional<std::string> id = MatchPaymentPath(path)) {
      res = PaymentStatus(ip, *id);
    } else {
      res = http::ErrorResponse(404, "not_found");
    }
  } else {
    // HEAD of an API path included: the API has no cheap way to answer only the headers.
    res = req.method == "POST" ? Post(req, ip) : http::ErrorResponse(404, "not_found");
  }
  res.head_only = req.method == "HEAD";
  return res;
}

http::Response Portal::QRImage() {
  Result<std::string> png = setup_->QR();
  if (!png) return http::ErrorResponse(404, "not_found");
  http::Response res;
  res.headers.Set("content-type", "image/png");
  res.headers.Set("cache-control", "no-store");
  res.body = std::move(*png);
  return res;
}

http::Response Portal::StatusReply(const std::string& ip) {
  if (!status_limiter_.Allow(ip)) return http::ErrorResponse(429, "rate_limited");
  return http::JSONReply(200, [&](json::Writer& w) { WriteStatus(w, ip); });
}

http::Response Portal::PaymentStatus(const std::string& ip, const std::string& id) {
  if (!payments_) return http::ErrorResponse(404, "not_found");
  if (!follow_limiter_.Allow(ip)) return http::ErrorResponse(429, "rate_limited");
  const std::string mac = MacOf(ip);
  std::optional<CloudTurn> turn;
  {
    std::lock_guard lock(payments_mu_);
    auto owner = payment_owners_.find(id);
    // Only the device that started a payment may follow it; every other case looks alike, so a
    // guessed id tells nothing.
    if (mac.empty() || owner == payment_owners_.end() || owner->second != mac) {
      return http::ErrorResponse(404, "not_found");
    }
    turn.emplace(*this, mac);
    if (!turn->taken()) {
      // Its earlier lookup still waits on the cloud: the last answer stands in for this one.
      auto last = last_answers_.find(mac);
      if (last != last_answers_.end() && last->second.id == id) {
        return http::JSONReply(200, last->second.body);
      }
      return http::ErrorResponse(502, "payment_status_unavailable");
    }
  }
  Result<std::string> doc = payments_->Status(id);
  if (!doc || !IsObject(*doc)) return http::ErrorResponse(502, "payment_status_unavailable");
  if (doc->size() <= kMaxKeptAnswerBytes) {
    std::lock_guard lock(payments_mu_);
    if (!last_answers_.contains(mac) && last_answers_.size() >= Limiter::kMaxKeys) {
      last_answers_.clear();
    }
    last_answers_[mac] = {.id = id, .body = *doc};
  }
  return http::JSONReply(200, *doc);
}

http::Response Portal::Post(const http::Request& req, const std::string& ip) {
  // Counted before anything else, so refused and malformed POSTs use up the budget too.
  if (!post_limiter_.Allow(ip)) return http::ErrorResponse(429, "rate_limited");
  // A header that a page on another site cannot make a browser send without asking first.
  if (req.headers.Get("x-kavro-portal") != "1")
    return http::ErrorResponse(403, "missing_portal_header");
  const std::string& path = req.path;
  if (path == "/api/portal/coin-window") return OpenWindow(ip);
  if (path == "/api/portal/coin-window/done") return FinishWindow(ip);
  if (path == "/api/portal/voucher") return RedeemVoucher(req, ip);
  if (path == kPaymentsPath) return StartPayment(req, ip);
  if (path == "/api/portal/dev/coin") return DevCoin(req, ip);
  if (path == "/api/portal/setup/online") return SetupOnline(ip);
  if (path == "/api/portal/session/pause") return HoldSession(ip, true);
  if (path == "/api/portal/session/resume") return HoldSession(ip, false);
  return http::ErrorResponse(404, "not_found");
}

http::Response Portal::OpenWindow(const std::string& ip) {
  engine::OpenResult r = engine_->OpenWindow(ip);
  if (r.OK) return http::JSONReply(200, [&](json::Writer& w) { engine::WriteOpenResult(w, r); });
  int code = 503;
  if (r.Error == engine::kClientNotFound) code = 404;
  if (r.Error == engine::kWindowBusy) code = 409;
  http::Response res;
  // The page waits retryInSeconds before it asks again, so the member is always there.
  http::WriteError(res, code, r.Error,
                   [&](json::Writer& w) { w.Field("retryInSeconds", r.RetryIn); });
  return res;
}

http::Response Portal::FinishWindow(const std::string& ip) {
  if (kavro::Status done = engine_->FinishWindow(ip); !done) {
    return http::ErrorResponse(409, done.error().text());
  }
  // Built after the sale, so the page shows the new session at once.
  return http::JSONReply(200, [&](json::Writer& w) { WriteStatus(w, ip); });
}

http::Response Portal::RedeemVoucher(const http::Request& req, const std::string& ip) {
  if (!vouchers_) return http::ErrorResponse(404, "not_found");
  const std::string mac = MacOf(ip);
  if (mac.empty()) return http::ErrorResponse(404, "client_not_found");
  // Per device rather than per IP: guessing codes from many addresses does not help.
  if (!voucher_limiter_.Allow("v:" + mac)) return http::ErrorResponse(429, "rate_limited");
  std::string code;
  if (!ReadBody(req, {{"code", &code}})) return http::ErrorResponse(400, "invalid_voucher");
  vouchers::Redemption r = vouchers_->Redeem(mac, code, clock_->Now());
  if (r.Status != 200) return http::ErrorResponse(r.Status, r.Error);
  return http::JSONReply(200, [&](json::Writer& w) {
    w.BeginObject();
    w.Field("alreadyRedeemed", r.AlreadyRedeemed);
    w.Field("ok", true);
    w.Field("seconds", r.Seconds);
    w.Key("status");
    WriteStatus(w, ip);
    w.EndObject();
  });
}

http::Response Portal::StartPayment(const http::Request& req, const std::string& ip) {
  if (!PaymentsUsable()) return http::ErrorResponse(503, "payments_unavailable");
  const std::string mac = MacOf(ip);
  if (mac.empty()) return http::ErrorResponse(404, "client_not_found");
  int64_t amount = 0;
  if (!ReadBody(req, {{"amountCentavos", &amount}}))
    return http::ErrorResponse(400, "invalid_json");
  // A payment buys one listed package, never an arbitrary sum.
  bool listed = false;
  if (const DeviceConfig cfg = engine_->Config(); cfg.Pricing.Rates) {
    for (const Rate& rate : *cfg.Pricing.Rates) listed |= rate.AmountCentavos == amount;
  }
  if (!listed) return http::ErrorResponse(400, "not_a_package");
  std::optional<CloudTurn> turn;
  {
    std::lock_guard lock(payments_mu_);
    turn.emplace(*this, mac);
  }
  if (!turn->taken()) return http::ErrorResponse(429, "rate_limited");
  Result<std::string> created = payments_->Create(mac, amount);
  if (!created) return http::ErrorResponse(502, "payment_start_failed");
  std::optional<std::string> id = PaymentIDOf(*created);
  // An answer that is not an object cannot be passed on as one; the payment is not followed.
  if (!id) return http::ErrorResponse(502, "payment_start_failed");
  if (!id->empty()) {
    std::lock_guard lock(payments_mu_);
    payment_owners_[*id] = mac;
  }
  return http::JSONReply(201, *created);
}

http::Response Portal::DevCoin(const http::Request& req, const std::string& ip) {
  if (!sim_ || !engine_->Simulated()) return http::ErrorResponse(404, "not_found");
  int64_t pulses = 0;
  if (!ReadBody(req, {{"pulses", &pulses}}) || !ValidTestPulses(pulses)) {
    return http::ErrorResponse(400, "bad_pulses");
  }
  // Test coins go only into the asking device's own window, as real coins would.
  if (engine_->Slot(MacOf(ip)).State != "mine") return http::ErrorResponse(409, "no_open_window");
  const bool accepted = sim_->InsertCoin(static_cast<uint32_t>(pulses));
  return http::JSONReply(accepted ? 200 : 409, [&](json::Writer& w) {
    w.BeginObject().Field("accepted", accepted).Field("simulated", true).EndObject();
  });
}

http::Response Portal::SetupOnline(const std::string& ip) {
  if (!setup_) return http::ErrorResponse(404, "not_found");
  if (!setup_->Info().InProgress) return http::ErrorResponse(409, "already_claimed");
  const std::string mac = MacOf(ip);
  if (mac.empty()) return http::ErrorResponse(404, "client_not_found");
  if (!setup_phones_.Admit(mac)) return http::ErrorResponse(429, "setup_limit");
  if (!router_->Authorize(mac, kSetupSeconds, 0, 0))
    return http::ErrorResponse(502, "router_error");
  return http::JSONReply(200, [](json::Writer& w) {
    w.BeginObject().Field("ok", true).Field("seconds", kSetupSeconds).EndObject();
  });
}

}  // namespace kavro::web
