/*
 * Joins the settings, coin box server, sync client, voucher store and setup flow to the interfaces
 * the portal and admin API call. The sync client sits in a SyncSlot that may be filled once, at
 * any time. Each payments call loads the slot afresh, so it uses whatever client is there at that
 * moment.
 */
#include "app/adapters.h"

#include <optional>
#include <string>
#include <utility>

#include "core/json_writer.h"
#include "core/net.h"

namespace kavro::app {
namespace {

constexpr char kNotEnrolled[] = "not enrolled";
constexpr size_t kMinPskBytes = 8;

}  // namespace

std::optional<web::CoinboxWifi> CoinboxNetwork(const Settings& settings) {
  // Both parts must be present; a 7-byte passphrase gives no network at all.
  if (settings.coinbox_ssid.empty() || settings.coinbox_psk.size() < kMinPskBytes) {
    return std::nullopt;
  }
  return web::CoinboxWifi{.SSID = settings.coinbox_ssid,
                          .PSK = settings.coinbox_psk,
                          .RouterIP = HostOf(settings.coinbox_listen)};
}

std::string CoinboxNetworkJSON(const Settings& settings) {
  std::optional<web::CoinboxWifi> wifi = CoinboxNetwork(settings);
  // No network yields an empty string, not an empty JSON object.
  if (!wifi) return "";
  json::Writer w;
  web::WriteCoinboxWifi(w, *wifi);
  return w.Take();
}

std::string NoBox::StatusJSON() {
  json::Writer w;
  w.BeginObject().Field("simulated", true).EndObject();
  return w.Take();
}

bool SyncSlot::Publish(std::shared_ptr<sync::Client> client) {
  std::shared_ptr<sync::Client> empty;
  // Stores the client only while the slot still holds null; if another client got there first,
  // this one is dropped and false comes back.
  return client_.compare_exchange_strong(empty, std::move(client));
}

std::optional<sync::SyncSnapshot> SyncSlot::Snapshot() const {
  // Keeps its own reference so the client lives through the Snapshot call.
  std::shared_ptr<sync::Client> client = Get();
  if (!client) return std::nullopt;
  return client->Snapshot();
}

bool PaymentsAdapter::Available() {
  std::shared_ptr<sync::Client> client = slot_.Get();
  return client && client->PaymentsOK();
}

bool PaymentsAdapter::CloudOK() const {
  std::shared_ptr<sync::Client> client = slot_.Get();
  // An empty slot counts as reachable: only a client that failed to reach the cloud makes this
  // false.
  return !client || client->Snapshot().CloudReachable;
}

Result<std::string> PaymentsAdapter::Create(const std::string& mac, int64_t amount_centavos) {
  std::shared_ptr<sync::Client> client = slot_.Get();
  if (!client) return Fail(kNotEnrolled);
  return client->CreatePayment(mac, amount_centavos);
}

Result<std::string> PaymentsAdapter::Status(const std::string& payment_id) {
  std::shared_ptr<sync::Client> client = slot_.Get();
  if (!client) return Fail(kNotEnrolled);
  return client->PaymentStatus(payment_id);
}

vouchers::Redemption VoucherDesk::Redeem(const std::string& mac, const std::string& code,
                                         SysTime now) {
  return vouchers::Redeem(store_, granter_, mac, code, now);
}

web::SetupInfo PortalSetup::Info() {
  setup::Progress p = flow_.Info();
  // Moves the strings out of the local copy of the progress.
  return {.Code = std::move(p.Code), .ClaimURL = std::move(p.ClaimURL), .InProgress = p.InProgress};
}

}  // namespace kavro::app
