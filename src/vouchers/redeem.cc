#include "vouchers/redeem.h"

#include <optional>

#include "core/ids.h"
#include "core/rfc3339.h"
#include "ledger/record.h"

namespace kavro::vouchers {
namespace {

// The reason stored beside a voucher's transaction.
constexpr char kRedeemReason[] = "voucher";

Redemption Refuse(int status, std::string code) {
  return Redemption{.Status = status, .Error = std::move(code)};
}

// The item's expiry as the ledger compares stamps: ISO in UTC, whatever offset the cloud wrote.
// An expiry that does not parse is none, as Lookup takes it.
std::string ExpiryStamp(const Item& item) {
  if (item.ExpiresAt.empty()) return {};
  std::optional<SysTime> expires = ParseRFC3339(item.ExpiresAt);
  return expires ? ISO(*expires) : std::string();
}

}  // namespace

std::string GrantKey(const Item& item) {
  return ledger::IdempotencyKey(ledger::kVoucherKeyPrefix, item.Hash);
}

Redemption Redeem(Store& store, Granter& engine, const std::string& mac, std::string_view code,
                  SysTime now) {
  if (code.size() < kMinCodeBytes || code.size() > kMaxCodeBytes) {
    return Refuse(400, kInvalidVoucher);
  }
  Result<Item> item = store.Lookup(code, now);
  if (!item) {
    if (item.error().text() == kVoucherExpired) return Refuse(400, kVoucherExpired);
    return Refuse(400, kInvalidVoucher);
  }

  const std::string key = GrantKey(*item);
  if (std::string holder = engine.TxMac(key); !holder.empty() && holder != mac) {
    return Refuse(409, kVoucherUsed);
  }
  Result<engine::GrantResult> granted =
      engine.GrantCredit(ledger::kKindVoucher, key, mac, item->Seconds, item->PriceCentavos,
                         kRedeemReason, ExpiryStamp(*item));
  if (!granted) return Refuse(503, kGrantFailed);
  // Another device may have redeemed the same code between the check above and the grant. The
  // engine then granted nothing; telling this device its redemption went through would be false.
  if (granted->Duplicate && engine.TxMac(key) != mac) return Refuse(409, kVoucherUsed);
  return Redemption{
      .Seconds = item->Seconds, .AlreadyRedeemed = granted->Duplicate, .TxID = granted->TxID};
}

}  // namespace kavro::vouchers
