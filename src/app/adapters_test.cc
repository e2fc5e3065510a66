#include "app/adapters.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>

namespace kavro::app {
namespace {

TEST(NoBoxTest, ReportsSimulatedAndAcceptsEverything) {
  NoBox box;
  box.OpenPairing(std::chrono::seconds(120));
  EXPECT_TRUE(box.Unbind("a1b2c3"));
  EXPECT_TRUE(box.Unbind(""));
  EXPECT_EQ(boost::json::serialize(box.StatusJSON()), R"({"simulated":true})");
}

TEST(PaymentsAdapterTest, WithoutEnrollmentNothingIsAvailable) {
  SyncSlot slot;
  PaymentsAdapter payments(slot);
  EXPECT_FALSE(payments.Available());

  Result<boost::json::object> created = payments.Create("aa:bb:cc:dd:ee:01", 500);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "not enrolled");

  Result<boost::json::object> status = payments.Status("pay-1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "not enrolled");
}

}  // namespace
}  // namespace kavro::app
