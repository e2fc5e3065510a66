#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "engine/engine.h"
#include "http/http.h"
#include "vouchers/store.h"

namespace kavro::web {

// The owner's shop routes of the admin API, for routers that run without a cloud as much as for
// those with one: the configuration in force and the owner's own configuration, the customers
// online and ending one's session, and vouchers made at the router.
//
//   GET /config           200 {"config", "managedBy": "local" | "cloud"}
//   PUT /config           {"pricing", "settings"} -> 200 {"config"}; 400 "validation_failed" or
//                         the configuration's validation text; 409 "managed_by_cloud"
//   GET /sessions         200 {"sessions": [{"clientMac", "sessionId", "creditedSeconds",
//                         "remainingSeconds", "startedAt", "pausedByCustomer"}]}
//   POST /sessions/end    {"clientMac", "reason"} -> 200 {"sessionId"}; 400 "validation_failed"
//                         or "invalid MAC"; 404 "no_session"
//   POST /vouchers        {"count", "seconds", "priceCentavos", "validDays"} -> 201 {"batchId",
//                         "codes", "expiresAt"}; 400 "validation_failed"; 500 "save_failed"
//   GET /vouchers         200 {"batches": [{"batchId", "createdAt", "count", "unused",
//                         "seconds", "priceCentavos", "expiresAt"}]}
//   DELETE /vouchers/<id> 200 {"revoked"}; 404 "not_found"
//
// Voucher codes appear only in the reply that made them: the store keeps their hashes, and
// nothing here logs them.
//
// Thread-safe: the engine and the store serialise themselves; the shop holds no state.
class Shop {
 public:
  struct Options {
    engine::Engine* engine = nullptr;     // required
    vouchers::Store* vouchers = nullptr;  // absent: the voucher routes answer 404 "not_found"
    // Whether the router holds cloud credentials, whose signed configurations are then the only
    // source of configuration; null counts as never.
    std::function<bool()> cloud_managed;
    Clock* clock = nullptr;  // when batches are made and expire; the system clock when null
  };

  // Everything given must outlive the shop.
  explicit Shop(Options options);
  Shop(const Shop&) = delete;
  Shop& operator=(const Shop&) = delete;

  // The reply to an authorised request whose admin route key (method, one space, the path after
  // "/local/api") is `key`; nothing when the key is none of the shop's.
  std::optional<http::Response> Handle(const std::string& key, const http::Request& req);

 private:
  bool CloudManaged() const;
  http::Response GetConfig();
  http::Response PutConfig(const http::Request& req);
  http::Response Sessions();
  http::Response EndSession(const http::Request& req);
  http::Response MakeVouchers(const http::Request& req);
  http::Response ListVouchers();
  http::Response RevokeVouchers(const std::string& batch_id);

  engine::Engine* const engine_;
  vouchers::Store* const vouchers_;
  const std::function<bool()> cloud_managed_;
  Clock* const clock_;
};

}  // namespace kavro::web
