#include "app/adapters.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>

#include "coinlink/bindings.h"
#include "coinlink/server.h"
#include "core/logger.h"
#include "tests/temp_dir.h"

namespace kavro::app {
namespace {

TEST(NoBoxTest, ReportsSimulatedAndAcceptsEverything) {
  NoBox box;
  box.OpenPairing(std::chrono::seconds(120));
  EXPECT_TRUE(box.Unbind("a1b2c3"));
  EXPECT_TRUE(box.Unbind(""));
  EXPECT_EQ(boost::json::serialize(box.StatusJSON()), R"({"simulated":true})");
}

TEST(CoinBoxAdminTest, PassesPairingStatusAndUnbindingToTheServer) {
  testing::TempDir dir;
  coinlink::Server server(dir.File("bindings.json"), nullptr, Logger::Discard());
  CoinBoxAdmin admin(server);
  EXPECT_EQ(boost::json::serialize(admin.StatusJSON()),
            R"({"bound":null,"unpaired":null,"active":"","pairingOpen":false})");

  admin.OpenPairing(std::chrono::seconds(120));
  EXPECT_EQ(boost::json::serialize(admin.StatusJSON()),
            R"({"bound":null,"unpaired":null,"active":"","pairingOpen":true})");

  // Unbinding saves the bindings.
  EXPECT_TRUE(admin.Unbind("a1b2c3"));
  EXPECT_EQ(testing::ReadFileOrDie(dir.File("bindings.json")), coinlink::EncodeBindings({}));
}

TEST(CoinBoxAdminTest, ReturnsTheServersUnbindError) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.File("file"), "not a directory");
  coinlink::Server server(dir.File("file/bindings.json"), nullptr, Logger::Discard());
  CoinBoxAdmin admin(server);
  EXPECT_FALSE(admin.Unbind("a1b2c3"));
}

TEST(PaymentsAdapterTest, WithoutEnrollmentNothingIsAvailable) {
  SyncSlot slot;
  PaymentsAdapter payments(slot);
  EXPECT_FALSE(payments.Available());

  Result<std::string> created = payments.Create("aa:bb:cc:dd:ee:01", 500);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "not enrolled");

  Result<std::string> status = payments.Status("pay-1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "not enrolled");
}

}  // namespace
}  // namespace kavro::app
