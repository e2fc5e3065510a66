// The portal status document: what the page shows the customer's device.

#include <optional>

#include "core/config.h"
#include "core/net.h"
#include "web/portal.h"

namespace kavro::web {
namespace {

// Writes the pricing object with its keys in a fixed order; a profile with no bandwidth limit
// writes bandwidth as null rather than leaving the key out.
void WritePricing(json::Writer& w, const PricingProfile& p) {
  w.BeginObject();
  w.Key("bandwidth");
  if (p.Bandwidth) {
    w.BeginObject();
    w.Field("downKbps", p.Bandwidth->DownKbps);
    w.Field("upKbps", p.Bandwidth->UpKbps);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Field("id", p.ID);
  w.Key("rates");
  WriteRates(w, p.Rates);
  w.Field("version", p.Version);
  w.EndObject();
}

}  // namespace

// Writes null both when the portal has no setup component and when one exists but no setup is in
// progress; only an active setup exposes its claim URL and code, with the QR link pointing at the
// portal's own image route.
void Portal::WriteSetupView(json::Writer& w) {
  if (!setup_) {
    w.Null();
    return;
  }
  SetupInfo info = setup_->Info();
  if (!info.InProgress) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Field("claimUrl", info.ClaimURL);
  w.Field("code", info.Code);
  w.Field("qr", "/api/portal/setup/qr.png");
  w.EndObject();
}

// Every value is gathered first and only then written, so the calls that may wait on the router or
// the network all happen before any output; the top-level keys are written in alphabetical order.
void Portal::WriteStatus(json::Writer& w, const std::string& ip) {
  const DeviceConfig cfg = engine_->Config();
  const std::string mac = MacOf(ip);
  std::optional<engine::LastTxInfo> last;
  std::optional<engine::SessionInfo> session;
  bool pending = false;
  // A device the router does not resolve gets no last transaction, session or pending credit: they
  // stay null and false.
  if (!mac.empty()) {
    last = engine_->LastTx(mac);
    session = engine_->SessionView(mac);
    pending = engine_->PendingCredit(mac);
  }
  // Slot is asked even with an empty MAC; the status tests show that a stranger then sees the
  // slot's state and seconds left, but zero coins and money.
  const engine::SlotView slot = engine_->Slot(mac);

  // Each component is asked once: Available and CloudOK may each reach across the network.
  bool pay_available = false;
  std::string_view pay_reason = "not_configured";
  if (payments_) {
    const bool enabled = payments_->Available();
    const bool cloud = cloud_ok_ && cloud_ok_();
    // For example, payments present but the cloud check failing gives cloud_unreachable even when
    // Available said yes, while the cloud passing and Available saying no keeps not_configured.
    if (!cloud) {
      pay_reason = "cloud_unreachable";
    } else if (enabled) {
      pay_available = true;
    }
  }

  w.BeginObject();
  w.Key("business");
  WritePortalSettings(w, cfg.Settings.Portal);

  w.Key("client").BeginObject();
  w.Field("known", !mac.empty());
  w.Key("macHint");
  // The hint is the last five characters, the last two octets: aa:bb:cc:dd:ee:01 gives ee:01; an
  // empty MAC gives null.
  if (mac.size() >= 5) {
    w.String(std::string_view(mac).substr(mac.size() - 5));
  } else {
    w.Null();
  }
  // Phones that show each network a random address set the locally administered bit.
  w.Field("randomizedMac", IsLocallyAdministeredMac(mac));
  w.EndObject();

  w.Key("lastTransaction");
  if (last) {
    engine::WriteLastTxInfo(w, *last);
  } else {
    w.Null();
  }

  w.Key("payments").BeginObject();
  w.Field("available", pay_available);
  w.Key("reason");
  // reason is null exactly when payments are available, and otherwise carries the reason chosen
  // above.
  if (pay_available) {
    w.Null();
  } else {
    w.String(pay_reason);
  }
  w.EndObject();

  w.Field("pendingCredit", pending);

  w.Key("pricing");
  WritePricing(w, cfg.Pricing);

  w.Key("session");
  if (session) {
    engine::WriteSessionInfo(w, *session);
  } else {
    w.Null();
  }

  w.Key("setup");
  WriteSetupView(w);

  const bool simulated = engine_->Simulated();
  w.Key("slot").BeginObject();
  w.Field("coinCount", slot.Coins);
  w.Field("secondsLeft", slot.SecondsLeft);
  w.Field("simulated", simulated);
  w.Field("state", slot.State);
  // Test coins need both a simulated engine and the inserter component; either alone writes false.
  w.Field("testCoins", simulated && sim_ != nullptr);
  w.Field("totalCentavos", slot.Total);
  w.EndObject();

  w.Key("vouchers").BeginObject();
  // Vouchers count as available only when a store exists and reports at least one active voucher.
  w.Field("available", vouchers_ != nullptr && vouchers_->ActiveCount() > 0);
  w.EndObject();
  w.EndObject();
}

}  // namespace kavro::web
