/*
 * Tests the adapters that connect portal-facing interfaces to the daemon's parts. They cover the
 * coin box's Wi-Fi details read from settings, the box that reports itself simulated, the admin
 * wrapper over a coinlink server, the payments view over a sync client held in a SyncSlot, and the
 * voucher desk over a voucher store and the engine. Each test builds its own temporary directory
 * and fakes (clock, router, HTTP client), so no state carries from one test to the next. Settings
 * always come from an environment map through ReadSettings, so each case sets only the variables
 * it is about.
 */
#include "app/adapters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "coinlink/bindings.h"
#include "coinlink/server.h"
#include "core/file_ops.h"
#include "core/logger.h"
#include "engine/engine.h"
#include "tests/fake_engine_deps.h"
#include "tests/fake_http_client.h"
#include "tests/temp_dir.h"
#include "vouchers/item.h"
#include "vouchers/store.h"

namespace kavro::app {
namespace {

// Each case pairs an environment with whether a network should come out. CoinboxNetwork and its
// JSON form must agree on every case: an absent network gives empty JSON text, and a present one
// gives non-empty text.
TEST(CoinboxNetworkTest, NeedsAnSsidAndAPassphraseOfEightBytes) {
  struct Case {
    std::map<std::string, std::string> env;
    // Whether CoinboxNetwork returns a value for this environment; the JSON text is expected empty
    // exactly when this is false.
    bool present;
  } cases[] = {
      {{{"KAVRO_COINBOX_SSID", "kavro-box"}, {"KAVRO_COINBOX_PSK", "1234567"}}, false},
      {{{"KAVRO_COINBOX_SSID", "kavro-box"}, {"KAVRO_COINBOX_PSK", "12345678"}}, true},
      {{{"KAVRO_COINBOX_PSK", "12345678"}}, false},
      {{{"KAVRO_COINBOX_SSID", "kavro-box"}}, false},
      // Bytes, not characters: four two-byte letters are enough.
      {{{"KAVRO_COINBOX_SSID", "kavro-box"}, {"KAVRO_COINBOX_PSK", "ññññ"}}, true},
  };
  for (const Case& c : cases) {
    const Settings settings = ReadSettings(EnvFromMap(c.env));
    EXPECT_EQ(CoinboxNetwork(settings).has_value(), c.present) << c.env.size();
    EXPECT_EQ(CoinboxNetworkJSON(settings).empty(), !c.present) << c.env.size();
  }
}

TEST(CoinboxNetworkTest, RouterIpIsTheHostOfTheCoinBoxListenAddress) {
  auto settings = [](std::string listen) {
    std::map<std::string, std::string> env = {{"KAVRO_COINBOX_SSID", "kavro-box"},
                                              {"KAVRO_COINBOX_PSK", "secret-psk"}};
    // An empty argument leaves the variable unset rather than set to empty, so the default listen
    // address applies.
    if (!listen.empty()) env["KAVRO_COINBOX_LISTEN"] = listen;
    return ReadSettings(EnvFromMap(env));
  };
  std::optional<web::CoinboxWifi> dflt = CoinboxNetwork(settings(""));
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->SSID, "kavro-box");
  EXPECT_EQ(dflt->PSK, "secret-psk");
  EXPECT_EQ(dflt->RouterIP, "192.168.88.1");
  EXPECT_EQ(CoinboxNetwork(settings("10.1.0.1:7700"))->RouterIP, "10.1.0.1");
  // With nothing before the port there is no host to report, and the router IP stays empty rather
  // than falling back to the default.
  EXPECT_EQ(CoinboxNetwork(settings(":7700"))->RouterIP, "");
  EXPECT_EQ(CoinboxNetwork(settings("[fd00::1]:7700"))->RouterIP, "fd00::1");
  // The heartbeat's form of the same network.
  EXPECT_EQ(CoinboxNetworkJSON(settings("[fd00::1]:7700")),
            R"({"ssid":"kavro-box","psk":"secret-psk","routerIp":"fd00::1"})");
}

// NoBox accepts every request, even an unbind of an empty id, and only ever describes itself as
// simulated.
TEST(NoBoxTest, ReportsSimulatedAndAcceptsEverything) {
  NoBox box;
  box.OpenPairing(std::chrono::seconds(120));
  EXPECT_TRUE(box.Unbind("a1b2c3"));
  EXPECT_TRUE(box.Unbind(""));
  EXPECT_EQ(box.StatusJSON(), R"({"simulated":true})");
}

// The server starts with nothing bound and pairing closed. Opening pairing changes only
// pairingOpen in the status the admin passes through.
TEST(CoinBoxAdminTest, PassesPairingStatusAndUnbindingToTheServer) {
  testing::TempDir dir;
  Result<std::unique_ptr<coinlink::Server>> server =
      coinlink::Server::Create(dir.File("bindings.json"), nullptr, Logger::Discard());
  ASSERT_TRUE(server) << server.error().text();
  CoinBoxAdmin admin(**server);
  EXPECT_EQ(admin.StatusJSON(),
            R"({"bound":null,"unpaired":null,"active":"","pairingOpen":false})");

  admin.OpenPairing(std::chrono::seconds(120));
  EXPECT_EQ(admin.StatusJSON(), R"({"bound":null,"unpaired":null,"active":"","pairingOpen":true})");

  // Unbinding saves the bindings.
  EXPECT_TRUE(admin.Unbind("a1b2c3"));
  // The id was never bound, yet the file now holds the encoding of an empty binding set, so Unbind
  // saves even when it has nothing to remove.
  EXPECT_EQ(testing::ReadFileOrDie(dir.File("bindings.json")), coinlink::EncodeBindings({}));
}

// A failed save inside the server must reach the caller as a false Unbind.
TEST(CoinBoxAdminTest, ReturnsTheServersUnbindError) {
  testing::TempDir dir;
  ASSERT_TRUE(DefaultFileOps().MkdirAll(dir.File("sub"), 0700));
  Result<std::unique_ptr<coinlink::Server>> server =
      coinlink::Server::Create(dir.File("sub/bindings.json"), nullptr, Logger::Discard());
  ASSERT_TRUE(server) << server.error().text();
  // The directory goes, and a file takes its place: the bindings can no longer be saved.
  ASSERT_EQ(rmdir(dir.File("sub").c_str()), 0);
  testing::WriteFileOrDie(dir.File("sub"), "not a directory");
  CoinBoxAdmin admin(**server);
  EXPECT_FALSE(admin.Unbind("a1b2c3"));
}

// With nothing published in the slot, the adapter has no client to ask, and every call answers
// from that absence.
TEST(PaymentsAdapterTest, WithoutEnrollmentNothingIsAvailable) {
  SyncSlot slot;
  PaymentsAdapter payments(slot);
  EXPECT_FALSE(payments.Available());
  // No cloud to miss: the portal says payments are not configured, not that a cloud is down.
  EXPECT_TRUE(payments.CloudOK());

  // Both Create and Status fail with the same "not enrolled" text before any amount or payment id
  // is looked at.
  Result<std::string> created = payments.Create("aa:bb:cc:dd:ee:01", 500);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "not enrolled");

  Result<std::string> status = payments.Status("pay-1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "not enrolled");
}

// The portal tells payments the cloud switched off ("not_configured") from a cloud it cannot
// reach ("cloud_unreachable") by Available and CloudOK apart.
TEST(PaymentsAdapterTest, CloudOKTellsACloudNotReachedFromPaymentsSwitchedOff) {
  // Each case is one way the cloud answers, with the Available and CloudOK pair the portal must
  // then see.
  struct Case {
    const char* name;
    std::function<testing::FakeHttpClient::Answer(const HttpRequest&)> cloud;
    bool available;
    bool cloud_ok;
  };
  const Case cases[] = {
      {"payments on",
       [](const HttpRequest& req) {
         return testing::FakeHttpClient::Reply(
             200, req.url.ends_with("/availability") ? R"({"available":true})" : "{}");
       },
       true, true},
      {"payments off",
       [](const HttpRequest&) {
         return testing::FakeHttpClient::Reply(200, R"({"available":false})");
       },
       false, true},
      {"cloud answers an error",
       [](const HttpRequest&) { return testing::FakeHttpClient::Reply(503, "{}"); }, false, true},
      {"cloud not reached",
       [](const HttpRequest&) { return testing::FakeHttpClient::Failure("connection refused"); },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh directory, clock, router and engine, so one case's sync state cannot
    // leak into the next.
    testing::TempDir dir;
    testing::FakeClock clock;
    testing::FakeRouter router;
    auto engine = engine::Engine::Open(
        {.dir = dir.path(), .clock = &clock, .router = &router, .log = &Logger::Discard()});
    ASSERT_TRUE(engine) << engine.error().text();
    auto http = std::make_shared<testing::FakeHttpClient>();
    // The fallback answers every request that has no route of its own, which here is all of them.
    http->Fallback(c.cloud);
    auto client = std::make_shared<sync::Client>(sync::Client::Options{
        .engine = engine->get(),
        .creds = {.CloudURL = "https://cloud.test", .DeviceID = "dev-1", .DeviceSecret = "s"},
        .http = http,
        .log = &Logger::Discard(),
        .clock = &clock,
    });
    SyncSlot slot;
    // The adapter is built over the slot, not the client, so the client must be published before
    // the adapter reads from it.
    ASSERT_TRUE(slot.Publish(client));
    PaymentsAdapter payments(slot);
    // One sync cycle runs before the checks, so both answers reflect what that single cycle
    // learned from the cloud.
    client->RunOnce();
    EXPECT_EQ(payments.Available(), c.available);
    EXPECT_EQ(payments.CloudOK(), c.cloud_ok);
  }
}

TEST(VoucherDeskTest, CountsAndRedeemsThroughTheStoreAndTheEngine) {
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::FakeRouter router;
  auto engine = engine::Engine::Open(
      {.dir = dir.path(), .clock = &clock, .router = &router, .log = &Logger::Discard()});
  ASSERT_TRUE(engine) << engine.error().text();
  std::unique_ptr<vouchers::Store> store =
      vouchers::Store::Open({.dir = dir.path(), .log = &Logger::Discard()});
  // One active voucher, stored under the hash of "ABCD1234", worth 3600 seconds and priced at 2000
  // centavos.
  ASSERT_TRUE(store->Apply({{.Hash = vouchers::Hash("ABCD1234"),
                             .Status = "active",
                             .Seconds = 3600,
                             .PriceCentavos = 2000}},
                           1));
  VoucherDesk desk(*store, **engine);
  EXPECT_EQ(desk.ActiveCount(), 1);

  const std::string mac = "aa:bb:cc:dd:ee:01";
  // The lower-case, dashed form still redeems the voucher stored under "ABCD1234", and the
  // client's MAC is authorised on the router once.
  vouchers::Redemption first = desk.Redeem(mac, "abcd-1234", clock.Now());
  EXPECT_EQ(first.Status, 200) << first.Error;
  EXPECT_EQ(first.Seconds, 3600);
  EXPECT_FALSE(first.AlreadyRedeemed);
  ASSERT_EQ(router.Auths().size(), 1u);
  EXPECT_EQ(router.Auths()[0].mac, mac);

  // The same client presenting the same code again gets success flagged as already redeemed, not
  // an error.
  vouchers::Redemption again = desk.Redeem(mac, "ABCD1234", clock.Now());
  EXPECT_EQ(again.Status, 200);
  EXPECT_TRUE(again.AlreadyRedeemed);

  // A different client presenting a voucher that is already used is refused with 409 and
  // "voucher_used".
  vouchers::Redemption other = desk.Redeem("aa:bb:cc:dd:ee:02", "ABCD1234", clock.Now());
  EXPECT_EQ(other.Status, 409);
  EXPECT_EQ(other.Error, "voucher_used");

  // A code with no stored voucher is a client error, 400 and "invalid_voucher", rather than a
  // conflict.
  vouchers::Redemption unknown = desk.Redeem(mac, "ZZZZ9999", clock.Now());
  EXPECT_EQ(unknown.Status, 400);
  EXPECT_EQ(unknown.Error, "invalid_voucher");
}

}  // namespace
}  // namespace kavro::app
