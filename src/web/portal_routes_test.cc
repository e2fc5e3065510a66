// The portal's API routes: coin windows, test coins, payments, vouchers and setup access.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/server_test_support.h"
#include "web/portal_fixture.h"

namespace kavro::web {
namespace {

using testing::FileStep;

// ---- Coin windows ----

TEST(PortalCoinWindow, OpensReusesAndRefusesAnotherDevice) {
  World world;
  world.ReaderOnline();
  http::Response opened = world.Post("/api/portal/coin-window");
  ASSERT_EQ(opened.status, 200);
  std::string id = world.Mark().state.OpenWindow;
  // The window id is read back from the engine's ledger rather than from the reply, so the reply
  // is checked against the id the engine actually recorded; it is 36 characters long.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(opened.body, R"({"ok":true,"windowId":")" + id +
                             R"(","closesInSeconds":45})"
                             "\n");
  // Take drains the link, so the empty check at the end of this test shows that neither the reuse
  // nor the refused request sent the coin box another command.
  EXPECT_EQ(world.link.Take(), std::vector<std::string>{"ENABLE 45"});

  // The heartbeat is renewed because the reader counts as online for only 20 s after each one; the
  // clock moves 5 s, so the reused window reports 45 - 5 = 40 seconds left.
  world.clock.Advance(5s);
  world.ReaderOnline();
  http::Response again = world.Post("/api/portal/coin-window");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"ok":true,"windowId":")" + id +
                            R"(","closesInSeconds":40,"reused":true})"
                            "\n");

  LedgerMark before = world.Mark();
  http::Response busy = world.Post("/api/portal/coin-window", kIP2);
  EXPECT_EQ(busy.status, 409);
  // A second device is refused while the window is open, and retryInSeconds is the open window's
  // remaining time: the same 40 seconds the owner was just told.
  EXPECT_EQ(busy.body, R"({"error":{"code":"busy","message":"busy"},"retryInSeconds":40})"
                       "\n");
  EXPECT_TRUE(world.Mark() == before);
  EXPECT_TRUE(world.link.Take().empty());
}

// Every refusal here comes before a window exists, so retryInSeconds is 0 rather than a remaining
// window time.
TEST(PortalCoinWindow, RefusalsCarryRetryInSecondsAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(World&)> scene;
    std::string ip;
    int status;
    std::string code;
  };
  // Each case needs exactly one reason to refuse: in the three that make the reader online, the
  // known address leaves the storage check or the missing MAC as the only cause.
  const Case cases[] = {
      {"reader never seen", [](World&) {}, kIP, 503, "coin_reader_offline"},
      {"reader silent for 20 s",
       [](World& w) {
         w.ReaderOnline();
         // Advancing by exactly 20 s shows that the online period is exclusive at its end: a
         // heartbeat 20 s old already counts as offline.
         w.clock.Advance(20s);
       },
       kIP, 503, "coin_reader_offline"},
      {"storage full",
       [](World& w) {
         w.ReaderOnline();
         w.engine->SetStorageOK([](int64_t) { return false; });
       },
       kIP, 503, "storage_full"},
      {"unknown device", [](World& w) { w.ReaderOnline(); }, kStrangerIP, 404, "client_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case keeps one scene's heartbeat, storage check or clock from leaking into
    // the next.
    World world;
    c.scene(world);
    LedgerMark before = world.Mark();
    http::Response res = world.Post("/api/portal/coin-window", c.ip);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, R"({"error":{"code":")" + c.code + R"(","message":")" + c.code +
                            R"("},"retryInSeconds":0})"
                            "\n");
    EXPECT_TRUE(world.Mark() == before);
    EXPECT_TRUE(world.link.Take().empty());
  }
}

// The journal is read before the engine is closed, so the final comparison proves the failed
// request wrote nothing to it.
TEST(PortalCoinWindow, StorageErrorWhenTheWindowCannotBeRecorded) {
  World world;
  world.ReaderOnline();
  const std::string journal = testing::ReadFileOrDie(world.data.File("journal.jsonl"));
  // The engine's journal is not behind the portal's file layer; a closed engine fails its writes.
  ASSERT_TRUE(world.engine->Close());
  http::Response res = world.Post("/api/portal/coin-window");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"error":{"code":"storage_error","message":"storage_error"},)"
                      R"("retryInSeconds":0})"
                      "\n");
  EXPECT_EQ(testing::ReadFileOrDie(world.data.File("journal.jsonl")), journal);
}

TEST(PortalCoinWindow, DoneSellsTheWindowAndAnswersWithTheNewStatus) {
  World world;
  world.ReaderOnline();
  ASSERT_EQ(world.Post("/api/portal/coin-window").status, 200);
  // A five-pulse coin arrives inside the window; in this world it sells 3600 seconds, as the done
  // reply and the router grant below show.
  world.engine->OnDevice(kChip, {.Type = "COIN", .Seq = 1, .Pulses = 5});

  // Only the window's own device may finish it.
  LedgerMark before = world.Mark();
  // A device that does not own the window gets the same 409 "no_open_window" as one with no window
  // at all, and the ledger stays unchanged.
  http::Response other = world.Post("/api/portal/coin-window/done", kIP2);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, ErrorBody("no_open_window"));
  EXPECT_TRUE(world.Mark() == before);

  world.clock.Advance(2s);
  // The done reply is compared with a status request made right after it with no clock change
  // between them, so the two documents must match byte for byte.
  http::Response done = world.Post("/api/portal/coin-window/done");
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find(R"("creditedSeconds":3600,)"), std::string::npos) << done.body;
  EXPECT_NE(done.body.find(R"("routerAuthorized":true,)"), std::string::npos) << done.body;
  EXPECT_NE(done.body.find(R"("kind":"coin_sale",)"), std::string::npos) << done.body;
  // The same document a status request gives at that moment.
  EXPECT_EQ(done.body, world.Get("/api/portal/status").body);
  // Finishing authorizes the owner's MAC at the router exactly once, for the credited 3600
  // seconds.
  ASSERT_EQ(world.router.Auths().size(), 1u);
  EXPECT_EQ(world.router.Auths()[0].mac, kMac);
  EXPECT_EQ(world.router.Auths()[0].seconds, 3600);

  // Finishing again finds no window.
  before = world.Mark();
  EXPECT_EQ(world.Post("/api/portal/coin-window/done").status, 409);
  EXPECT_TRUE(world.Mark() == before);
}

// ---- Test coins ----

TEST(PortalDevCoin, OnlyWithTheSimulatedBoxAndTheDevicesOwnWindow) {
  {
    // A Sim component alone is not enough: with the engine not simulated, the route answers 404
    // even though the device has an open window, and the coin inserter is never called.
    World world({.simulated = false, .sim = true});
    world.ReaderOnline();
    ASSERT_EQ(world.Post("/api/portal/coin-window").status, 200);
    http::Response res = world.Post("/api/portal/dev/coin", kIP, R"({"pulses":1})");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, ErrorBody("not_found"));
    EXPECT_TRUE(world.sim.inserted.empty());
  }
  World world({.simulated = true, .sim = true});
  world.ReaderOnline();
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
  };
  // None of these bodies has a window open, yet each gets "bad_pulses" rather than
  // "no_open_window", so the body is validated before any window check. 4294967301 is 2^32 + 5:
  // narrowed to 32 bits it would read as the valid 5, so this case shows the value is
  // range-checked rather than truncated.
  const Case bad[] = {
      {"3 pulses", R"({"pulses":3})", "application/json"},
      {"0 pulses", R"({"pulses":0})", "application/json"},
      {"no pulses", R"({})", "application/json"},
      {"pulses as text", R"({"pulses":"5"})", "application/json"},
      {"plain text", R"({"pulses":5})", "text/plain"},
      {"malformed", R"({"pulses":)", "application/json"},
      {"huge", R"({"pulses":4294967301})", "application/json"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    http::Request req = World::MakeRequest("POST", "/api/portal/dev/coin", kIP);
    req.headers.Set("x-kavro-portal", "1");
    req.headers.Set("content-type", c.content_type);
    req.body = c.body;
    http::Response res = world.Do(req);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, ErrorBody("bad_pulses"));
  }

  // No window, then another device's window.
  EXPECT_EQ(world.Post("/api/portal/dev/coin", kIP, R"({"pulses":5})").body,
            ErrorBody("no_open_window"));
  ASSERT_EQ(world.Post("/api/portal/coin-window", kIP2).status, 200);
  http::Response foreign = world.Post("/api/portal/dev/coin", kIP, R"({"pulses":5})");
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.body, ErrorBody("no_open_window"));
  // A device the router does not know gets 409 here, not client_not_found. The upper-case key
  // shows that member names match regardless of case.
  EXPECT_EQ(world.Post("/api/portal/dev/coin", kStrangerIP, R"({"PULSES":5})").status, 409);
  // Every refusal so far stopped before the simulated box, so no coin was inserted.
  EXPECT_TRUE(world.sim.inserted.empty());

  // The window's owner sends "Pulses" in mixed case and is accepted; the 20-pulse coin brings the
  // slot's total to 2000.
  http::Response accepted = world.Post("/api/portal/dev/coin", kIP2, R"({"Pulses":20})");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, R"({"accepted":true,"simulated":true})"
                           "\n");
  EXPECT_EQ(world.engine->Slot(kMac2).Total, 2000);

  // When the box refuses the coin, the reply is 409 with accepted:false, and the slot's total
  // stays at 2000.
  world.sim.accept = false;
  http::Response refused = world.Post("/api/portal/dev/coin", kIP2, R"({"pulses":10})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"accepted":false,"simulated":true})"
                          "\n");
  // The inserter records both attempts, so the box is still asked even when it then refuses.
  EXPECT_EQ(world.sim.inserted, (std::vector<uint32_t>{20, 10}));
  EXPECT_EQ(world.engine->Slot(kMac2).Total, 2000);
}

// ---- Payments ----

class PortalPaymentsTest : public ::testing::Test {
 protected:
  // Only the payments component is present; the remaining optional parts stay null.
  PortalPaymentsTest() : world_({.payments = true}) {}

  http::Response Start(std::string body, const std::string& ip = kIP) {
    return world_.Post("/api/portal/payments", ip, std::move(body));
  }
  http::Response Follow(const std::string& ip, const std::string& id = kPaymentID) {
    return world_.Get("/api/portal/payments/" + id, ip);
  }

  // Follows the payment from `ip` on a thread of its own and returns once its cloud lookup
  // hangs; hung_ gets the answer after ReleaseTheCloud. Only that first lookup hangs, so a
  // portal that asked the cloud again would get an answer.
  void FollowWhileTheCloudHangs(const std::string& ip) {
    // Only the first lookup waits at the gate. The atomic counter is needed because Status runs on
    // the hanging thread and on the test thread at once.
    world_.payments.during_status = [this] {
      if (lookups_++ == 0) cloud_.Pass();
    };
    hanging_ = std::jthread([this, ip] { hung_ = Follow(ip); });
    // WaitEntered returns only once the lookup is inside the cloud call, so the requests that
    // follow are certain to run while the call is in flight.
    ASSERT_TRUE(cloud_.WaitEntered(1));
  }
  void ReleaseTheCloud() {
    cloud_.Open();
    if (hanging_.joinable()) hanging_.join();
  }
  // The destructor opens the gate and joins, so a test that fails early cannot leave the follower
  // thread blocked forever.
  ~PortalPaymentsTest() override { ReleaseTheCloud(); }

  World world_;
  http::test_support::Gate cloud_;
  std::atomic<int> lookups_ = 0;
  http::Response hung_;
  std::jthread hanging_;  // last: joined before what it uses goes
};

TEST_F(PortalPaymentsTest, StartsAListedPackageAndOnlyItsDeviceFollowsIt) {
  // The MAC sent to the cloud comes from the router's lookup of the connection's address; the
  // request carries only the amount.
  http::Response res = Start(R"({"amountCentavos":500})");
  EXPECT_EQ(res.status, 201);
  // The cloud's object unchanged, with markup escaped.
  EXPECT_EQ(res.body, R"({"paymentId":"0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182","checkoutUrl":)"
                      R"("https://pay.example/c?a=1\u0026b=\u003c2\u003e","status":"pending"})"
                      "\n");
  ASSERT_EQ(world_.payments.creates.size(), 1u);
  EXPECT_EQ(world_.payments.creates[0], std::make_pair(std::string(kMac), int64_t{500}));

  http::Response mine = Follow(kIP);
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, R"({"status":"paid"})"
                       "\n");
  EXPECT_EQ(world_.payments.status_ids, std::vector<std::string>{kPaymentID});

  for (const char* ip : {kIP2, kStrangerIP}) {
    http::Response other = Follow(ip);
    EXPECT_EQ(other.status, 404) << ip;
    EXPECT_EQ(other.body, ErrorBody("not_found")) << ip;
  }
  // A well-formed id that this portal never started is refused without asking the cloud.
  EXPECT_EQ(Follow(kIP, "11111111-2222-3333-4444-555555555555").body, ErrorBody("not_found"));
  // Not an id the route accepts at all.
  EXPECT_EQ(Follow(kIP, "0F3C2A9E-5B7D-4C1E-9A2B-3D4E5F607182").body, ErrorBody("not_found"));
  // Only the owner's first follow reached the cloud; the other devices and the unknown ids were
  // refused without a cloud call.
  EXPECT_EQ(world_.payments.status_ids.size(), 1u) << "the cloud is asked for the owner only";

  // A cloud failure while following becomes 502 "payment_status_unavailable", because no earlier
  // answer is kept for this device.
  world_.payments.status_reply = Fail("cloud unreachable");
  http::Response down = Follow(kIP);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, ErrorBody("payment_status_unavailable"));

  // A new portal (a restart) has forgotten whose payment it was.
  world_.payments.status_reply = std::string(R"({"status":"paid"})");
  // Payment owners live only in the portal's memory, so a rebuilt portal answers 404 even to the
  // device that started the payment.
  world_.BuildPortal();
  EXPECT_EQ(Follow(kIP).status, 404);
}

// The fake cloud returns the same paymentId for both starts, so the second start takes ownership
// and the first device loses the right to follow.
TEST_F(PortalPaymentsTest, TheLatestStartOfAPaymentIdOwnsIt) {
  ASSERT_EQ(Start(R"({"amountCentavos":100})", kIP).status, 201);
  ASSERT_EQ(Start(R"({"amountCentavos":100})", kIP2).status, 201);
  EXPECT_EQ(Follow(kIP).status, 404);
  EXPECT_EQ(Follow(kIP2).status, 200);
}

TEST_F(PortalPaymentsTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(World&)> scene;
    std::string ip;
    std::string body;
    int status;
    std::string code;
    bool created;  // whether the cloud was asked
  };
  // Some failures never reach the cloud: payments unavailable, cloud not usable, unknown device, a
  // malformed body, a non-numeric amount, or an amount that matches no package (300, or none at
  // all). Only the last two cases get as far as Create.
  const Case cases[] = {
      {"payments disabled", [](World& w) { w.payments.available = false; }, kIP,
       R"({"amountCentavos":500})", 503, "payments_unavailable", false},
      {"cloud unreachable", [](World& w) { w.cloud_ok = false; }, kIP, R"({"amountCentavos":500})",
       503, "payments_unavailable", false},
      {"unknown device", [](World&) {}, kStrangerIP, R"({"amountCentavos":500})", 404,
       "client_not_found", false},
      {"malformed body", [](World&) {}, kIP, R"({"amountCentavos":)", 400, "invalid_json", false},
      {"amount as text", [](World&) {}, kIP, R"({"amountCentavos":"500"})", 400, "invalid_json",
       false},
      {"an amount no package has", [](World&) {}, kIP, R"({"amountCentavos":300})", 400,
       "not_a_package", false},
      {"no amount", [](World&) {}, kIP, R"({})", 400, "not_a_package", false},
      {"cloud refuses", [](World& w) { w.payments.create_reply = Fail("http 500"); }, kIP,
       R"({"amountCentavos":500})", 502, "payment_start_failed", true},
      {"cloud answers no object", [](World& w) { w.payments.create_reply = std::string("[1,2]"); },
       kIP, R"({"amountCentavos":500})", 502, "payment_start_failed", true},
  };
  // A fresh world per case means the created count, the ledger mark and the 404 follow check each
  // reflect that case's request alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world({.payments = true});
    c.scene(world);
    LedgerMark before = world.Mark();
    http::Response res = world.Post("/api/portal/payments", c.ip, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, ErrorBody(c.code));
    EXPECT_EQ(world.payments.creates.size(), c.created ? 1u : 0u);
    EXPECT_TRUE(world.Mark() == before);
    // Nothing can be followed after a failed start.
    EXPECT_EQ(world.Get(std::string("/api/portal/payments/") + kPaymentID).status, 404);
  }
}

TEST_F(PortalPaymentsTest, AnAnswerWithoutAPaymentIdIsPassedOnButCannotBeFollowed) {
  // A numeric paymentId is still passed back with 201, but it is not recorded as an owned payment,
  // so following the payment finds nothing.
  world_.payments.create_reply = std::string(R"({"paymentId":7,"status":"pending"})");
  // The upper-case amount key is accepted, and 2000 is one of the listed packages.
  http::Response res = Start(R"({"AMOUNTCENTAVOS":2000})");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"paymentId":7,"status":"pending"})"
                      "\n");
  EXPECT_EQ(Follow(kIP).status, 404);
}

TEST(PortalPayments, OnlyPaymentRequestsWaitOnTheCloud) {
  struct Case {
    const char* method;
    std::string path;
    bool waits;
  };
  // Only POST of exactly "/api/portal/payments" and GET of one segment below it wait on the cloud.
  // HEAD, a longer or differently spelled path, and GET of the bare collection do not.
  const Case cases[] = {
      {"POST", "/api/portal/payments", true},
      {"GET", std::string("/api/portal/payments/") + kPaymentID, true},
      // Answered 404 without the cloud, but cheap wherever it runs.
      {"GET", "/api/portal/payments/not-an-id", true},
      {"GET", "/api/portal/payments", false},
      {"GET", "/api/portal/paymentsx/1", false},
      {"POST", "/api/portal/payments/x", false},
      {"HEAD", std::string("/api/portal/payments/") + kPaymentID, false},
      {"GET", "/api/portal/status", false},
      {"POST", "/api/portal/coin-window", false},
      {"POST", "/api/portal/coin-window/done", false},
      {"POST", "/api/portal/dev/coin", false},
      {"GET", "/index.html", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Portal::WaitsOnCloud(World::MakeRequest(c.method, c.path, kIP)), c.waits)
        << c.method << " " << c.path;
  }
}

// While one device's payment lookup hangs at the cloud, that device's next lookups are answered
// at once from its last answer, it cannot start another cloud call, and everything else goes on.
TEST_F(PortalPaymentsTest, OneCloudCallPerDeviceAndItsLastAnswerMeanwhile) {
  // Follow the payment while the device's single cloud call hangs, checking what is answered
  // meanwhile and what is still allowed.
  ASSERT_EQ(Start(R"({"amountCentavos":500})").status, 201);
  // No answer has come back yet, so there is nothing to stand in for one.
  world_.payments.status_reply = std::string(R"({"status":"pending"})");
  FollowWhileTheCloudHangs(kIP);

  // Nothing has been answered yet, so no last answer can stand in, and the lookup fails at once
  // without a second cloud call.
  http::Response meanwhile = Follow(kIP);
  EXPECT_EQ(meanwhile.status, 502);
  EXPECT_EQ(meanwhile.body, ErrorBody("payment_status_unavailable"));
  // Starting a payment needs the same per-device cloud turn, so it is refused with 429 and Create
  // is not called again.
  http::Response again = Start(R"({"amountCentavos":500})");
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body, ErrorBody("rate_limited"));
  EXPECT_EQ(world_.payments.creates.size(), 1u);
  // Another device has a turn of its own; coin windows and the status document do not wait.
  world_.payments.create_reply =
      std::string(R"({"paymentId":"11111111-2222-3333-4444-555555555555"})");
  // The second device's start succeeds while the first device's call hangs, as do the coin window
  // and the status document; StatusCalls stays at 1.
  EXPECT_EQ(Start(R"({"amountCentavos":100})", kIP2).status, 201);
  world_.ReaderOnline();
  EXPECT_EQ(world_.Post("/api/portal/coin-window", kIP).status, 200);
  EXPECT_EQ(world_.Get("/api/portal/status", kIP).status, 200);
  EXPECT_EQ(world_.payments.StatusCalls(), 1u);

  ReleaseTheCloud();
  // Once released, the hung lookup returns the pending reply that was set before it began.
  EXPECT_EQ(hung_.status, 200);
  EXPECT_EQ(hung_.body, R"({"status":"pending"})"
                        "\n");
}

TEST_F(PortalPaymentsTest, TheLastAnswerStandsInWhileTheNextLookupHangs) {
  // kIP2 owns the payment last, so the lookups below are its own.
  ASSERT_EQ(Start(R"({"amountCentavos":500})", kIP2).status, 201);
  // This successful follow stores {"status":"paid"} as the device's last answer.
  ASSERT_EQ(Follow(kIP2).status, 200);  // {"status":"paid"}, kept
  world_.payments.status_reply = Fail("timed out");
  FollowWhileTheCloudHangs(kIP2);

  // While the cloud call hangs, each lookup is served the stored answer with 200 and does not call
  // the cloud again.
  for (int i = 0; i < 3; i++) {
    http::Response res = Follow(kIP2);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"status":"paid"})"
                        "\n");
  }
  EXPECT_EQ(Start(R"({"amountCentavos":500})", kIP2).status, 429) << "its turn is taken";
  // Two cloud calls in all: the first follow and the one that hangs.
  EXPECT_EQ(world_.payments.StatusCalls(), 2u);

  ReleaseTheCloud();
  // The hung call ends with the failure reply, so 502; the turn is then free again.
  EXPECT_EQ(hung_.status, 502);
  // The turn is back: the next lookup asks the cloud again.
  world_.payments.during_status = nullptr;
  world_.payments.status_reply = std::string(R"({"status":"expired"})");
  EXPECT_EQ(Follow(kIP2).body, R"({"status":"expired"})"
                               "\n");
  // The third cloud call shows that the turn was released, and its answer replaces the stored one.
  EXPECT_EQ(world_.payments.StatusCalls(), 3u);
}

TEST_F(PortalPaymentsTest, ThirtyLookupsPerAddressAMinute) {
  ASSERT_EQ(Start(R"({"amountCentavos":500})").status, 201);
  // Each follow is one lookup of the follow limiter's per-address budget, and here each one also
  // reaches the cloud.
  for (int i = 0; i < kLimP.limit; i++) ASSERT_EQ(Follow(kIP).status, 200) << i;
  http::Response refused = Follow(kIP);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, ErrorBody("rate_limited"));
  // The refused lookup never reached the cloud.
  EXPECT_EQ(world_.payments.StatusCalls(), static_cast<size_t>(kLimP.limit));
  // Coins and the status document keep their own budgets.
  EXPECT_EQ(world_.Get("/api/portal/status", kIP).status, 200);
  // Moving the limiter's own clock, not the engine's, past the window restores the budget.
  world_.lim_now += kLimP.window + 1s;
  EXPECT_EQ(Follow(kIP).status, 200);
}

// ---- Vouchers ----

TEST(PortalVoucher, RedeemsAndAnswersWithTheStatus) {
  World world({.vouchers = true});
  // The hook makes a real engine grant for the MAC, as a real store would, so the status document
  // that follows shows the new session.
  world.vouchers.during_redeem = [&](const std::string& mac) {
    ASSERT_TRUE(world.engine->GrantCredit("voucher", "voucher:h", mac, 3600, 2000, "voucher"));
  };
  // The store receives the portal's clock time (90 s later), not the limiter's clock.
  world.clock.Advance(90s);
  // The mixed-case "Code" key is accepted.
  http::Response res = world.Post("/api/portal/voucher", kIP, R"({"Code":"ABCD-1234"})");
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(world.vouchers.calls.size(), 1u);
  EXPECT_EQ(world.vouchers.calls[0].mac, kMac);
  EXPECT_EQ(world.vouchers.calls[0].code, "ABCD-1234");
  EXPECT_EQ(world.vouchers.calls[0].now, world.clock.Now());
  // The reply's members are in ascending order and embed the full status document under "status".
  const std::string prefix = R"({"alreadyRedeemed":false,"ok":true,"seconds":3600,"status":)";
  ASSERT_TRUE(res.body.starts_with(prefix)) << res.body;
  // The status is built after the grant, so it shows the new session.
  std::string status = world.StatusBody();
  status.pop_back();  // its newline
  // The embedded document equals a separately written status document with HTML escaping, minus
  // its trailing newline.
  EXPECT_EQ(res.body, prefix + status + "}\n");
  EXPECT_NE(res.body.find(R"("creditedSeconds":3600,)"), std::string::npos);

  world.vouchers.during_redeem = nullptr;
  // The store's AlreadyRedeemed flag is passed through; seconds still come from the store's reply.
  world.vouchers.reply.AlreadyRedeemed = true;
  res = world.Post("/api/portal/voucher", kIP, R"({"code":"ABCD-1234"})");
  EXPECT_TRUE(res.body.starts_with(R"({"alreadyRedeemed":true,"ok":true,"seconds":3600,)"));
}

TEST(PortalVoucher, Refusals) {
  struct Case {
    std::string name;
    std::string ip;
    std::string content_type;
    std::string body;
    vouchers::Redemption reply;
    int status;
    std::string code;
    bool redeemed;  // whether the store was asked
  };
  // A body that cannot be read (not JSON, malformed, or a numeric code) is answered
  // "invalid_voucher" without asking the store. Once the store is asked, its status and error code
  // are passed on unchanged.
  const Case cases[] = {
      {"unknown device",
       kStrangerIP,
       "application/json",
       R"({"code":"ABCDEF"})",
       {},
       404,
       "client_not_found",
       false},
      {"plain text", kIP, "text/plain", R"({"code":"ABCDEF"})", {}, 400, "invalid_voucher", false},
      {"malformed", kIP, "application/json", R"({"code":)", {}, 400, "invalid_voucher", false},
      {"code as a number",
       kIP,
       "application/json",
       R"({"code":123456})",
       {},
       400,
       "invalid_voucher",
       false},
      {"unknown code",
       kIP,
       "application/json",
       R"({"code":"ABCDEF"})",
       {.Status = 400, .Error = "invalid_voucher"},
       400,
       "invalid_voucher",
       true},
      {"expired",
       kIP,
       "application/json",
       R"({"code":"ABCDEF"})",
       {.Status = 400, .Error = "voucher_expired"},
       400,
       "voucher_expired",
       true},
      {"used elsewhere",
       kIP,
       "application/json",
       R"({"code":"ABCDEF"})",
       {.Status = 409, .Error = "voucher_used"},
       409,
       "voucher_used",
       true},
      {"grant failed",
       kIP,
       "application/json",
       R"({"code":"ABCDEF"})",
       {.Status = 503, .Error = "grant_failed"},
       503,
       "grant_failed",
       true},
  };
  // The fake store grants nothing, so every case can also require the ledger to be unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world({.vouchers = true});
    world.vouchers.reply = c.reply;
    LedgerMark before = world.Mark();
    http::Request req = World::MakeRequest("POST", "/api/portal/voucher", c.ip);
    req.headers.Set("x-kavro-portal", "1");
    req.headers.Set("content-type", c.content_type);
    req.body = c.body;
    http::Response res = world.Do(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, ErrorBody(c.code));
    EXPECT_EQ(world.vouchers.calls.size(), c.redeemed ? 1u : 0u);
    EXPECT_TRUE(world.Mark() == before);
  }
}

TEST(PortalVoucher, SixAttemptsPerDeviceIn600Seconds) {
  World world({.vouchers = true});
  // A second address of the same device shares its budget.
  world.router.macs["10.0.0.7"] = kMac;
  // Attempt 3 sends a malformed body: it gets 400 and never reaches the store, but it still uses
  // up one of the six attempts.
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(world
                  .Post("/api/portal/voucher", i % 2 ? kIP : "10.0.0.7",
                        i == 3 ? "bad" : R"({"code":"ABCDEF"})")
                  .status,
              i == 3 ? 400 : 200)
        << i;
  }
  http::Response res = world.Post("/api/portal/voucher", kIP, R"({"code":"ABCDEF"})");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, ErrorBody("rate_limited"));
  // Five calls: the six attempts minus the malformed one, and the refused seventh never reached
  // the store.
  EXPECT_EQ(world.vouchers.calls.size(), 5u);
  // A different MAC has its own budget.
  EXPECT_EQ(world.Post("/api/portal/voucher", kIP2, R"({"code":"ABCDEF"})").status, 200);
  // 601 s is past the 600-second window, so the device can try again.
  world.lim_now += 601s;
  EXPECT_EQ(world.Post("/api/portal/voucher", kIP, R"({"code":"ABCDEF"})").status, 200);
}

// ---- Setup access ----

class PortalSetupTest : public ::testing::Test {
 protected:
  PortalSetupTest() : world_({.setup = true}) {
    // Seven phones, each with its own address and MAC, one more than the test below needs to pass
    // the limit of five.
    for (int i = 1; i <= 7; ++i) {
      world_.router.macs["10.0.1." + std::to_string(i)] = "aa:00:00:00:00:0" + std::to_string(i);
    }
  }
  http::Response Online(int phone) {
    return world_.Post("/api/portal/setup/online", "10.0.1." + std::to_string(phone));
  }
  std::string File() { return testing::ReadFileOrDie(world_.data.File("setup-phones")); }

  World world_;
};

TEST_F(PortalSetupTest, QRCodeImage) {
  http::Response res = world_.Get("/api/portal/setup/qr.png");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, *world_.setup.qr);
  // The headers are compared as an exact ordered list, so no other header may be added.
  std::vector<std::pair<std::string, std::string>> want = {{"content-type", "image/png"},
                                                           {"cache-control", "no-store"}};
  EXPECT_EQ(res.headers.fields(), want);

  // When QR fails, the route answers 404 "not_found".
  world_.setup.qr = Fail("no setup in progress");
  http::Response missing = world_.Get("/api/portal/setup/qr.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorBody("not_found"));
}

TEST_F(PortalSetupTest, FivePhonesAreAdmittedAndRemembered) {
  for (int phone = 1; phone <= 5; ++phone) {
    http::Response res = Online(phone);
    EXPECT_EQ(res.status, 200) << phone;
    EXPECT_EQ(res.body, R"({"ok":true,"seconds":1800})"
                        "\n");
  }
  // The file lists one MAC per line, with no newline after the last.
  EXPECT_EQ(File(),
            "aa:00:00:00:00:01\naa:00:00:00:00:02\naa:00:00:00:00:03\naa:00:00:00:00:04\n"
            "aa:00:00:00:00:05");
  struct stat st;
  ASSERT_EQ(stat(world_.data.File("setup-phones").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A sixth new phone is refused with 429 "setup_limit" and is not authorized at the router.
  http::Response sixth = Online(6);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, ErrorBody("setup_limit"));

  // One of the five asks again and gets a fresh grant.
  EXPECT_EQ(Online(2).status, 200);
  std::vector<testing::FakeRouter::AuthCall> auths = world_.router.Auths();
  // Six grants: the five admissions plus phone 2's repeat, each for 1800 seconds with no speed
  // limits (0 kbps).
  ASSERT_EQ(auths.size(), 6u);
  for (const auto& a : auths) {
    EXPECT_EQ(a.seconds, 1800);
    EXPECT_EQ(a.down_kbps, 0);
    EXPECT_EQ(a.up_kbps, 0);
  }
  EXPECT_EQ(auths.back().mac, "aa:00:00:00:00:02");

  // After a restart the count still holds.
  world_.BuildPortal();
  EXPECT_EQ(Online(7).status, 429);
  EXPECT_EQ(Online(1).status, 200);
}

TEST_F(PortalSetupTest, ReadsAFileWrittenBeforeSplittingOnAnyWhiteSpace) {
  // Splitting on any whitespace yields five tokens (two MACs plus "x1", "x2" and "x3"), which
  // fills the set of five.
  testing::WriteFileOrDie(world_.data.File("setup-phones"),
                          "  aa:00:00:00:00:01\r\n\taa:00:00:00:00:02 x1  x2\n\nx3\n");
  world_.BuildPortal();
  // Phone 2 is in the set, so it is admitted and nothing is written; phone 3 would be a sixth
  // entry and is refused.
  EXPECT_EQ(Online(2).status, 200);
  EXPECT_EQ(Online(3).status, 429);
  EXPECT_EQ(File(), "  aa:00:00:00:00:01\r\n\taa:00:00:00:00:02 x1  x2\n\nx3\n")
      << "nothing new, nothing written";
}

TEST_F(PortalSetupTest, RefusalsBeforeTheSet) {
  // With no setup in progress, the answer is 409 "already_claimed".
  world_.setup.info.InProgress = false;
  http::Response claimed = Online(1);
  EXPECT_EQ(claimed.status, 409);
  EXPECT_EQ(claimed.body, ErrorBody("already_claimed"));

  world_.setup.info.InProgress = true;
  http::Response unknown = world_.Post("/api/portal/setup/online", kStrangerIP);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, ErrorBody("client_not_found"));
  EXPECT_TRUE(world_.router.Auths().empty());
  // Both refusals happen before the setup-phones file is opened.
  EXPECT_EQ(world_.files.count(FileStep::kOpen), 0) << "the file is not even read";
}

TEST_F(PortalSetupTest, RouterFailureKeepsThePhoneCounted) {
  // The phone is recorded and the file written before the router is asked, so a failed Authorize
  // still uses up a slot.
  world_.router.FailAuthorize();
  http::Response res = Online(1);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, ErrorBody("router_error"));
  EXPECT_EQ(File(), "aa:00:00:00:00:01");
  // The retry is admitted as a known phone and does not take a second slot.
  EXPECT_EQ(Online(1).status, 200);
}

TEST_F(PortalSetupTest, AFailedFileWriteStillAdmitsThePhone) {
  // With the rename failing, the phone is admitted in memory and the file never appears.
  world_.files.FailNext(FileStep::kRename);
  EXPECT_EQ(Online(1).status, 200);
  struct stat st;
  EXPECT_NE(stat(world_.data.File("setup-phones").c_str(), &st), 0);
  // The next admission writes the whole set.
  EXPECT_EQ(Online(2).status, 200);
  // The next successful write holds the whole in-memory set, including the phone whose write
  // failed.
  EXPECT_EQ(File(), "aa:00:00:00:00:01\naa:00:00:00:00:02");
}

}  // namespace
}  // namespace kavro::web
