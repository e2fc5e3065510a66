#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "core/result.h"
#include "engine/engine.h"
#include "vouchers/store.h"

namespace kavro::vouchers {

// The two engine operations a redemption needs, as an interface so that tests can step between
// them.
class Granter {
 public:
  Granter() = default;
  virtual ~Granter() = default;
  Granter(const Granter&) = delete;
  Granter& operator=(const Granter&) = delete;

  // The MAC of the device that holds the transaction with `key`, or empty when there is none.
  virtual std::string TxMac(const std::string& key) = 0;
  // Credits `seconds`, worth `amount_centavos`, to `mac` once per `key`; a repeated key grants
  // nothing and reports a duplicate. `expires` is the voucher's expiry as an ISO time stamp
  // (empty for none): the key is remembered at least that long.
  virtual Result<engine::GrantResult> GrantCredit(const std::string& kind, const std::string& key,
                                                  const std::string& mac, int64_t seconds,
                                                  int64_t amount_centavos,
                                                  const std::string& reason,
                                                  const std::string& expires) = 0;
};

// The Granter of the running daemon: the vending engine itself, which must outlive it.
class EngineGranter final : public Granter {
 public:
  explicit EngineGranter(engine::Engine& engine) : engine_(engine) {}
  std::string TxMac(const std::string& key) override { return engine_.TxMac(key); }
  Result<engine::GrantResult> GrantCredit(const std::string& kind, const std::string& key,
                                          const std::string& mac, int64_t seconds,
                                          int64_t amount_centavos, const std::string& reason,
                                          const std::string& expires) override {
    return engine_.GrantCredit(kind, key, mac, seconds, amount_centavos, reason, expires);
  }

 private:
  engine::Engine& engine_;
};

// Redemption's reply codes beyond Lookup's.
inline constexpr char kVoucherUsed[] = "voucher_used";
inline constexpr char kGrantFailed[] = "grant_failed";

// The bounds of a code's length in bytes as sent, before spaces and dashes are dropped.
inline constexpr size_t kMinCodeBytes = 6;
inline constexpr size_t kMaxCodeBytes = 20;

// The outcome of one redemption, as the portal replies with it.
struct Redemption {
  int Status = 200;   // HTTP status
  std::string Error;  // the error code, when Status is not 200
  int64_t Seconds = 0;
  bool AlreadyRedeemed = false;
  std::string TxID;  // the grant's transaction, new or earlier

  bool operator==(const Redemption&) const = default;
};

// The grant key of a voucher: ledger::kVoucherKeyPrefix and its Hash. The ledger holds at most one
// transaction per key, which is what makes a voucher good for one grant on this router.
std::string GrantKey(const Item& item);

// Redeems `code` for the device `mac`. The portal's POST "/api/portal/voucher" does, in order:
// 404 "not_found" without a store; 404 "client_not_found" when the client IP has no MAC; 429
// "rate_limited" when the per-device limiter refuses "v:" + MAC; 400 "invalid_voucher" when the
// body cannot be read; then this, and on 200 it replies {"ok": true, "seconds", "alreadyRedeemed",
// "status"}.
//
// Here: 400 "invalid_voucher" for a code outside 6..20 bytes (not looked up) or not redeemable,
// 400 "voucher_expired", 409 "voucher_used" when another device holds the voucher's grant, 503
// "grant_failed" when the engine cannot record the grant; else 200 with the item's seconds and
// whether the grant was already made for this device (then nothing is credited again).
// Changes no state but the ledger's. Thread-safe.
Redemption Redeem(Store& store, Granter& engine, const std::string& mac, std::string_view code,
                  SysTime now);

}  // namespace kavro::vouchers
