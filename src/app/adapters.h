#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "coinlink/server.h"
#include "core/ids.h"
#include "core/result.h"
#include "engine/engine.h"
#include "sync/client.h"
#include "vouchers/redeem.h"
#include "vouchers/store.h"
#include "web/portal.h"

namespace kavro::app {

// What the admin API does with the coin box: pairing, its status and unbinding a chip.
// Implementations are safe for concurrent use.
class CoinBox {
 public:
  virtual ~CoinBox() = default;
  // Lets one new box pair during the next `d`.
  virtual void OpenPairing(std::chrono::milliseconds d) = 0;
  // The status object the admin API shows.
  virtual boost::json::value StatusJSON() = 0;
  virtual kavro::Status Unbind(const std::string& chip) = 0;
};

// The admin API's coin box over the coin box server.
class CoinBoxAdmin final : public CoinBox {
 public:
  // `server` must outlive the adapter.
  explicit CoinBoxAdmin(coinlink::Server& server) : server_(server) {}

  void OpenPairing(std::chrono::milliseconds d) override { server_.OpenPairing(d); }
  // The server's status object: {"bound", "unpaired", "active", "pairingOpen"}.
  boost::json::value StatusJSON() override;
  kavro::Status Unbind(const std::string& chip) override { return server_.Unbind(chip); }

 private:
  coinlink::Server& server_;
};

// The stand-in when the coin box is simulated: there is nothing to pair or unbind, and the
// status says so ({"simulated": true}).
class NoBox final : public CoinBox {
 public:
  void OpenPairing(std::chrono::milliseconds) override {}
  boost::json::value StatusJSON() override;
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

}  // namespace kavro::app
