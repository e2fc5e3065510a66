#include "app/adapters.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kavro::app {
namespace {

constexpr char kNotEnrolled[] = "not enrolled";

// A list of chip ids, or null when there is none (a list never filled).
boost::json::value ChipList(const std::optional<std::vector<std::string>>& chips) {
  if (!chips) return nullptr;
  return boost::json::array(chips->begin(), chips->end());
}

}  // namespace

boost::json::value CoinBoxAdmin::StatusJSON() {
  const coinlink::BoxStatus status = server_.Status();
  return boost::json::object{
      {"bound", ChipList(status.Bound)},
      {"unpaired", ChipList(status.Unpaired)},
      {"active", status.Active},
      {"pairingOpen", status.PairingOpen},
  };
}

boost::json::value NoBox::StatusJSON() { return boost::json::object{{"simulated", true}}; }

bool SyncSlot::Publish(std::shared_ptr<sync::Client> client) {
  std::shared_ptr<sync::Client> empty;
  return client_.compare_exchange_strong(empty, std::move(client));
}

bool PaymentsAdapter::Available() {
  std::shared_ptr<sync::Client> client = slot_.Get();
  return client && client->PaymentsOK();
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

}  // namespace kavro::app
