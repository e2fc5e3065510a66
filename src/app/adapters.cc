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

// The slot is always empty until the cloud sync client joins; then its PaymentsOK,
// CreatePayment and PaymentStatus answer here whenever the slot holds it.
bool PaymentsAdapter::Available() { return false; }

Result<std::string> PaymentsAdapter::Create(const std::string&, int64_t) {
  return Fail(kNotEnrolled);
}

Result<std::string> PaymentsAdapter::Status(const std::string&) { return Fail(kNotEnrolled); }

vouchers::Redemption VoucherDesk::Redeem(const std::string& mac, const std::string& code,
                                         SysTime now) {
  return vouchers::Redeem(store_, granter_, mac, code, now);
}

}  // namespace kavro::app
