#include "app/adapters.h"

#include <boost/json/parser.hpp>

namespace kavro::app {
namespace {

constexpr char kNotEnrolled[] = "not enrolled";

}  // namespace

boost::json::value CoinBoxAdmin::StatusJSON() {
  // The server writes its own status object; reading it back keeps one definition of it.
  boost::json::parser p;
  boost::system::error_code ec;
  p.write(s_.Status().JSON(), ec);
  if (ec) return nullptr;  // unreachable: the writer only produces valid JSON
  return p.release();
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
