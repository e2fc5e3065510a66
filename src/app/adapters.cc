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

Result<boost::json::object> PaymentsAdapter::Create(const std::string&, int64_t) {
  return Fail(kNotEnrolled);
}

Result<boost::json::object> PaymentsAdapter::Status(const std::string&) {
  return Fail(kNotEnrolled);
}

}  // namespace kavro::app
