#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "coinlink/server.h"
#include "core/result.h"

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
  explicit CoinBoxAdmin(coinlink::Server& server) : s_(server) {}

  void OpenPairing(std::chrono::milliseconds d) override { s_.OpenPairing(d); }
  // The server's status object: {"bound", "unpaired", "active", "pairingOpen"}.
  boost::json::value StatusJSON() override;
  kavro::Status Unbind(const std::string& chip) override { return s_.Unbind(chip); }

 private:
  coinlink::Server& s_;
};

// The stand-in when the coin box is simulated: there is nothing to pair or unbind, and the
// status says so ({"simulated": true}).
class NoBox final : public CoinBox {
 public:
  void OpenPairing(std::chrono::milliseconds) override {}
  boost::json::value StatusJSON() override;
  kavro::Status Unbind(const std::string&) override { return Ok(); }
};

// The portal's online payments. Implementations are safe for concurrent use.
class Payments {
 public:
  virtual ~Payments() = default;
  virtual bool Available() = 0;
  // Starts a payment of `amount_centavos` for the client `mac`; the cloud's reply object.
  virtual Result<boost::json::object> Create(const std::string& mac, int64_t amount_centavos) = 0;
  // The cloud's current reply object for a payment.
  virtual Result<boost::json::object> Status(const std::string& payment_id) = 0;
};

// The sync client slot: empty until the device has credentials, then holding the cloud client,
// published once and read from any thread. The cloud sync client joins here; until it does, no
// device is ever enrolled and the slot stays empty.
class SyncSlot {
 public:
  bool Empty() const { return true; }
};

// Payments over the sync client slot, read on every call, so a client published by a later
// enrollment serves from the next call on without a restart. With an empty slot payments are
// unavailable and every request fails with "not enrolled".
class PaymentsAdapter final : public Payments {
 public:
  // `slot` must outlive the adapter.
  explicit PaymentsAdapter(const SyncSlot& slot) : p_(slot) {}

  bool Available() override;
  Result<boost::json::object> Create(const std::string& mac, int64_t amount_centavos) override;
  Result<boost::json::object> Status(const std::string& payment_id) override;

 private:
  const SyncSlot& p_;
};

}  // namespace kavro::app
