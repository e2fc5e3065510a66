#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "coinlink/server.h"
#include "core/ids.h"
#include "core/result.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "setup/setup.h"
#include "sync/client.h"
#include "vouchers/redeem.h"
#include "vouchers/store.h"
#include "web/admin.h"
#include "web/portal.h"

namespace kavro::app {

// The network coin boxes are told to join: present only with an SSID and a passphrase of at
// least 8 bytes (WPA's minimum), with the host of KAVRO_COINBOX_LISTEN as the router address.
std::optional<web::CoinboxWifi> CoinboxNetwork(const Settings& settings);
// The same network as the heartbeat sends it, {"ssid", "psk", "routerIp"}; empty without one.
std::string CoinboxNetworkJSON(const Settings& settings);

// The admin API's coin box over the coin box server.
class CoinBoxAdmin final : public web::CoinBox {
 public:
  // `server` must outlive the adapter.
  explicit CoinBoxAdmin(coinlink::Server& server) : server_(server) {}

  void OpenPairing(std::chrono::milliseconds d) override { server_.OpenPairing(d); }
  // The server's status object: {"bound", "unpaired", "active", "pairingOpen"}.
  std::string StatusJSON() override { return server_.Status().JSON(); }
  kavro::Status Unbind(const std::string& chip) override { return server_.Unbind(chip); }

 private:
  coinlink::Server& server_;
};

// The stand-in when the coin box is simulated: there is nothing to pair or unbind, and the
// status says so ({"simulated": true}).
class NoBox final : public web::CoinBox {
 public:
  void OpenPairing(std::chrono::milliseconds) override {}
  std::string StatusJSON() override;
  kavro::Status Unbind(const std::string&) override { return Ok(); }
};

// The sync client slot: where the cloud client is published once the device has credentials,
// read from any thread. It is written at most once; readers see either nothing or the whole
// client.
class SyncSlot {
 public:
  // Publishes `client`; a slot that already holds one keeps it and returns false.
  bool Publish(std::shared_ptr<sync::Client> client);
  // The client, or null while the device has none.
  std::shared_ptr<sync::Client> Get() const { return client_.load(); }
  bool Empty() const { return Get() == nullptr; }
  // What the health report shows of the client; none while the slot is empty.
  std::optional<sync::SyncSnapshot> Snapshot() const;

 private:
  std::atomic<std::shared_ptr<sync::Client>> client_;
};

// Payments over the sync client slot, read on every call, so a client published by a later
// enrollment serves from the next call on without a restart. With an empty slot payments are
// unavailable and every request fails with "not enrolled".
class PaymentsAdapter final : public web::Payments {
 public:
  // `slot` must outlive the adapter.
  explicit PaymentsAdapter(const SyncSlot& slot) : slot_(slot) {}

  bool Available() override;
  // False only while the client's last cycle failed to reach the cloud. A router without a
  // client has no cloud to miss: Available already tells that it has no payments.
  bool CloudOK() const;
  Result<std::string> Create(const std::string& mac, int64_t amount_centavos) override;
  Result<std::string> Status(const std::string& payment_id) override;

 private:
  const SyncSlot& slot_;
};

// The portal's vouchers: the local store and redemption through the engine.
class VoucherDesk final : public web::Vouchers {
 public:
  // `store` and `engine` must outlive the desk.
  VoucherDesk(vouchers::Store& store, engine::Engine& engine) : store_(store), granter_(engine) {}

  int64_t ActiveCount() override { return store_.Count(); }
  vouchers::Redemption Redeem(const std::string& mac, const std::string& code,
                              SysTime now) override;

 private:
  vouchers::Store& store_;
  vouchers::EngineGranter granter_;
};

// The setup flow as the portal sees it.
class PortalSetup final : public web::Setup {
 public:
  // `flow` must outlive the adapter.
  explicit PortalSetup(setup::Setup& flow) : flow_(flow) {}

  web::SetupInfo Info() override;
  Result<std::string> QR() override { return flow_.QR(); }

 private:
  setup::Setup& flow_;
};

}  // namespace kavro::app
