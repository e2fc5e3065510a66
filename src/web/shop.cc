/*
 * Serves the owner's routes for device configuration, active sessions and voucher batches. Handle
 * matches a "METHOD path" key and returns nullopt for any other route, leaving it to the caller.
 * Configuration writes are refused while CloudManaged holds. The voucher routes answer 404 when no
 * voucher store was given. A voucher counts as redeemed when the engine holds a MAC for its grant
 * key, and only code hashes are stored, so plain codes appear solely in the reply that creates
 * them.
 */
#include "web/shop.h"

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/json_reader.h"
#include "http/respond.h"
#include "ledger/record.h"
#include "router/mac.h"
#include "vouchers/redeem.h"
#include "web/body.h"
#include "web/patterns.h"

namespace kavro::web {
namespace {

// Everything after this prefix in the key is taken as the batch id.
constexpr std::string_view kRevokePrefix = "DELETE /vouchers/";

// Bounds of a batch of vouchers made at the router.
constexpr int64_t kMaxBatchCodes = 200;
// Voucher time runs from one minute up to 30 days.
constexpr int64_t kMinVoucherSeconds = 60;
constexpr int64_t kMaxVoucherSeconds = 30 * 24 * 3600;
constexpr int64_t kMaxVoucherDays = 365;

// The reason recorded when the owner ends a session without giving one.
constexpr char kOwnerEndReason[] = "ended_by_owner";
constexpr size_t kMaxReasonBytes = 200;

// A null `managed_by` leaves out the managedBy field, as after a successful PutConfig.
http::Response ConfigReply(const DeviceConfig& cfg, const char* managed_by) {
  return http::JSONReply(200, [&](json::Writer& w) {
    w.BeginObject().Key("config");
    WriteConfig(w, cfg);
    if (managed_by) w.Field("managedBy", managed_by);
    w.EndObject();
  });
}

// An empty expiry is written as null, meaning the vouchers never expire.
void WriteExpiry(json::Writer& w, const std::string& expires_at) {
  w.Key("expiresAt");
  if (expires_at.empty()) {
    w.Null();
  } else {
    w.String(expires_at);
  }
}

}  // namespace

// Without a clock in the options, the process default clock is used.
Shop::Shop(Options options)
    : engine_(options.engine),
      vouchers_(options.vouchers),
      cloud_managed_(std::move(options.cloud_managed)),
      clock_(options.clock ? options.clock : &DefaultClock()) {}

// An empty callable counts as locally managed; it is asked on every request.
bool Shop::CloudManaged() const { return cloud_managed_ && cloud_managed_(); }

std::optional<http::Response> Shop::Handle(const std::string& key, const http::Request& req) {
  if (key == "GET /config") return GetConfig();
  if (key == "PUT /config") return PutConfig(req);
  if (key == "GET /sessions") return Sessions();
  if (key == "POST /sessions/end") return EndSession(req);
  if (key == "POST /vouchers") return MakeVouchers(req);
  if (key == "GET /vouchers") return ListVouchers();
  // "DELETE /vouchers/abc" revokes batch "abc"; an empty id is passed on to Revoke as it is.
  if (key.starts_with(kRevokePrefix)) return RevokeVouchers(key.substr(kRevokePrefix.size()));
  return std::nullopt;
}

http::Response Shop::GetConfig() {
  return ConfigReply(engine_->Config(), CloudManaged() ? "cloud" : "local");
}

http::Response Shop::PutConfig(const http::Request& req) {
  if (CloudManaged()) return http::ErrorResponse(409, "managed_by_cloud");
  // The body is the configuration's own form without its header, which the engine fills; it is
  // read as ReadBody reads a body.
  if (!req.headers.Get("content-type").starts_with("application/json")) {
    return http::ErrorResponse(400, "validation_failed");
  }
  // Only the first kBodyLimit bytes of the body are decoded.
  Result<DeviceConfig> body = DecodeConfig(std::string_view(req.body).substr(0, kBodyLimit));
  if (!body) return http::ErrorResponse(400, "validation_failed");
  Result<DeviceConfig> set =
      engine_->SetLocalConfig(std::move(body->Pricing), std::move(body->Settings));
  // The engine's own error text goes back to the client.
  if (!set) return http::ErrorResponse(400, set.error().text());
  return ConfigReply(*set, nullptr);
}

http::Response Shop::Sessions() {
  const std::vector<engine::SessionInfo> sessions = engine_->ActiveSessions();
  return http::JSONReply(200, [&](json::Writer& w) {
    w.BeginObject().Key("sessions").BeginArray();
    for (const engine::SessionInfo& s : sessions) {
      w.BeginObject().Field("clientMac", s.ClientMac).Field("sessionId", s.ID);
      w.Field("creditedSeconds", s.CreditedSeconds).Field("remainingSeconds", s.RemainingSeconds);
      w.Field("startedAt", s.StartedAt).Field("pausedByCustomer", s.PausedByCustomer);
      w.EndObject();
    }
    w.EndArray().EndObject();
  });
}

http::Response Shop::EndSession(const http::Request& req) {
  std::string mac;
  std::string reason;
  if (!ReadBody(req, {{"clientMac", &mac}, {"reason", &reason}}) ||
      reason.size() > kMaxReasonBytes || reason == "expired") {
    // "expired" is the engine's word for time used up, which would leave the session running.
    return http::ErrorResponse(400, "validation_failed");
  }
  // The shape is checked first; the normalized form is the key used to look up the session.
  if (!IsMacText(mac)) return http::ErrorResponse(400, "invalid MAC");
  Result<std::string> normal = router::NormalizeMac(mac);
  if (!normal) return http::ErrorResponse(400, normal.error().text());
  std::optional<engine::SessionInfo> session = engine_->SessionView(*normal);
  if (!session) return http::ErrorResponse(404, engine::kNoSession);
  // An empty reason is recorded as kOwnerEndReason.
  engine_->End(session->ID, reason.empty() ? kOwnerEndReason : reason);
  return http::JSONReply(
      200, [&](json::Writer& w) { w.BeginObject().Field("sessionId", session->ID).EndObject(); });
}

http::Response Shop::MakeVouchers(const http::Request& req) {
  if (!vouchers_) return http::ErrorResponse(404, "not_found");
  int64_t count = 0;
  int64_t seconds = 0;
  int64_t price = 0;
  int64_t days = 0;
  // Any field that fails to read, or any value out of bounds, rejects the whole batch: count 1 to
  // 200, price 0 to kMaxRateCentavos, validity 0 to 365 days.
  if (!ReadBody(req, {{"count", &count},
                      {"seconds", &seconds},
                      {"priceCentavos", &price},
                      {"validDays", &days}}) ||
      count < 1 || count > kMaxBatchCodes || seconds < kMinVoucherSeconds ||
      seconds > kMaxVoucherSeconds || price < 0 || price > kMaxRateCentavos || days < 0 ||
      days > kMaxVoucherDays) {
    return http::ErrorResponse(400, "validation_failed");
  }
  const SysTime now = clock_->Now();
  // With validDays 0, ExpiresAt stays empty and the reply shows null.
  vouchers::Batch batch{.BatchID = UUID(),
                        .CreatedAt = ISO(now),
                        .Count = count,
                        .Seconds = seconds,
                        .PriceCentavos = price,
                        .ExpiresAt = days > 0 ? ISO(now + std::chrono::days(days)) : ""};
  std::set<std::string> codes;
  while (static_cast<int64_t>(codes.size()) < count) codes.insert(vouchers::NewCode());
  std::vector<std::string> hashes;
  for (const std::string& code : codes) hashes.push_back(vouchers::Hash(code));
  // When saving fails, the codes never leave this method.
  if (!vouchers_->AddBatch(batch, hashes)) return http::ErrorResponse(500, "save_failed");
  return http::JSONReply(201, [&](json::Writer& w) {
    w.BeginObject().Field("batchId", batch.BatchID).Key("codes").BeginArray();
    for (const std::string& code : codes) w.String(code);
    w.EndArray();
    WriteExpiry(w, batch.ExpiresAt);
    w.EndObject();
  });
}

http::Response Shop::ListVouchers() {
  if (!vouchers_) return http::ErrorResponse(404, "not_found");
  std::vector<vouchers::Store::BatchState> batches = vouchers_->Batches();
  return http::JSONReply(200, [&](json::Writer& w) {
    w.BeginObject().Key("batches").BeginArray();
    for (const vouchers::Store::BatchState& b : batches) {
      int64_t unused = 0;
      for (const std::string& hash : b.Active) {
        // Each hash costs one engine lookup, and a missing MAC adds 1 to the unused count.
        unused += engine_->TxMac(vouchers::GrantKey({.Hash = hash})).empty();
      }
      w.BeginObject().Field("batchId", b.Batch.BatchID).Field("createdAt", b.Batch.CreatedAt);
      w.Field("count", b.Batch.Count).Field("unused", unused);
      w.Field("seconds", b.Batch.Seconds).Field("priceCentavos", b.Batch.PriceCentavos);
      WriteExpiry(w, b.Batch.ExpiresAt);
      w.EndObject();
    }
    w.EndArray().EndObject();
  });
}

http::Response Shop::RevokeVouchers(const std::string& batch_id) {
  if (!vouchers_) return http::ErrorResponse(404, "not_found");
  // Redeemed hashes in the matching batch are found the same way as in ListVouchers and passed to
  // Revoke. When no batch matches, the list stays empty.
  std::vector<std::string> redeemed;
  for (const vouchers::Store::BatchState& b : vouchers_->Batches()) {
    if (b.Batch.BatchID != batch_id) continue;
    for (const std::string& hash : b.Active) {
      if (!engine_->TxMac(vouchers::GrantKey({.Hash = hash})).empty()) redeemed.push_back(hash);
    }
  }
  Result<int64_t> revoked = vouchers_->Revoke(batch_id, redeemed);
  if (!revoked) {
    // A "not_found" error from the store becomes 404; any other failure becomes 500.
    if (revoked.error().text() == "not_found") return http::ErrorResponse(404, "not_found");
    return http::ErrorResponse(500, "save_failed");
  }
  return http::JSONReply(
      200, [&](json::Writer& w) { w.BeginObject().Field("revoked", *revoked).EndObject(); });
}

}  // namespace kavro::web
