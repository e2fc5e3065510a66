// The portal's dispatch, guards, rate limits and status document.

#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "http/respond.h"
#include "http/server.h"
#include "http/server_test_support.h"
#include "web/portal_fixture.h"

namespace kavro::web {
namespace {

// Checks the headers every JSON reply carries, error or not: each shared security header with its
// exact value, and the JSON content type.
void ExpectJSONReply(const http::Response& res) {
  for (const http::HeaderField& h : http::kSecurityHeaders)
    EXPECT_EQ(res.headers.Get(h.name), h.value);
  EXPECT_EQ(res.headers.Get("content-type"), http::kJSONContentType);
}

// ---- Dispatch ----

TEST(PortalRoutes, GuardsAndFallbacks) {
  // One refused or unmatched request per case, each against a fresh World so that no case spends
  // another's rate budget.
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string header;  // "x-kavro-portal", "-" for none
    int status;
    std::string body;  // exact
  };
  // Together the cases show that the header must be exactly 1, that paths match case-sensitively
  // and without a trailing slash, that a known path with the wrong method is not_found inside the
  // API but method_not_allowed outside it, and that routes whose component is absent answer 404,
  // except payments with 503 and closing a window that is not open with 409.
  const Case cases[] = {
      {"POST without the portal header", "POST", "/api/portal/coin-window", "-", 403,
       ErrorBody("missing_portal_header")},
      {"POST with header 0", "POST", "/api/portal/coin-window", "0", 403,
       ErrorBody("missing_portal_header")},
      {"POST with header '1 '", "POST", "/api/portal/coin-window", "1 ", 403,
       ErrorBody("missing_portal_header")},
      {"POST of an unknown API path", "POST", "/api/portal/nothing", "1", 404,
       ErrorBody("not_found")},
      {"POST with a trailing slash", "POST", "/api/portal/coin-window/", "1", 404,
       ErrorBody("not_found")},
      {"POST to the bare prefix", "POST", "/api/portal/", "1", 404, ErrorBody("not_found")},
      {"GET of a POST route", "GET", "/api/portal/coin-window", "1", 404, ErrorBody("not_found")},
      {"GET with another case", "GET", "/api/portal/Status", "-", 404, ErrorBody("not_found")},
      {"HEAD of the status", "HEAD", "/api/portal/status", "-", 404, ErrorBody("not_found")},
      {"DELETE of the status", "DELETE", "/api/portal/status", "1", 404, ErrorBody("not_found")},
      {"PUT of the index page", "PUT", "/index.html", "1", 405, ErrorBody("method_not_allowed")},
      {"POST outside the API", "POST", "/api/portal", "1", 405, ErrorBody("method_not_allowed")},
      {"POST with the prefix in capitals", "POST", "/API/portal/coin-window", "1", 405,
       ErrorBody("method_not_allowed")},
      {"QR code without a setup", "GET", "/api/portal/setup/qr.png", "-", 404,
       ErrorBody("not_found")},
      {"payment status without payments", "GET", std::string("/api/portal/payments/") + kPaymentID,
       "-", 404, ErrorBody("not_found")},
      {"setup access without a setup", "POST", "/api/portal/setup/online", "1", 404,
       ErrorBody("not_found")},
      {"voucher without a store", "POST", "/api/portal/voucher", "1", 404, ErrorBody("not_found")},
      {"test coin without the simulated box", "POST", "/api/portal/dev/coin", "1", 404,
       ErrorBody("not_found")},
      {"payment without payments", "POST", "/api/portal/payments", "1", 503,
       ErrorBody("payments_unavailable")},
      {"finish without a window", "POST", "/api/portal/coin-window/done", "1", 409,
       ErrorBody("no_open_window")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    LedgerMark before = world.Mark();
    http::Request req = World::MakeRequest(c.method, c.path, kIP);
    // A dash leaves the header unset, so an absent header is tested apart from a present but wrong
    // value.
    if (c.header != "-") req.headers.Set("x-kavro-portal", c.header);
    req.headers.Set("content-type", "application/json");
    // One body holds the fields several POST routes read, so a route that did get past its guard
    // would have valid input to act on.
    req.body = R"({"pulses":1,"code":"ABCDEF12","amountCentavos":100})";
    http::Response res = world.Do(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    ExpectJSONReply(res);
    // A HEAD request is marked head-only even when it is refused with 404.
    EXPECT_EQ(res.head_only, c.method == "HEAD");
    // No refusal may touch the ledger, authorise a device at the router, or send anything over the
    // link.
    EXPECT_TRUE(world.Mark() == before) << "the ledger changed";
    EXPECT_TRUE(world.router.Auths().empty());
    EXPECT_TRUE(world.link.Take().empty());
  }
}

// Any GET outside the /api/portal/ prefix, including /api/portalx and the bare /api/portal, gets
// the index page unless a file of that name exists.
TEST(PortalRoutes, PagesOutsideTheAPIComeFromThePortalDirectory) {
  World world;
  testing::WriteFileOrDie(world.www.File("app.js"), "let a = 1;");
  for (const char* path : {"/", "/pay/done", "/api/portalx", "/api/portal"}) {
    http::Response res = world.Get(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, "<h1>portal</h1>") << path;
    EXPECT_EQ(res.headers.Get("content-type"), "text/html; charset=utf-8") << path;
  }
  // A real file is served as itself, with a public cache of 300 seconds.
  http::Response js = world.Get("/app.js");
  EXPECT_EQ(js.body, "let a = 1;");
  EXPECT_EQ(js.headers.Get("cache-control"), "public, max-age=300");

  // HEAD of the same file is head-only, with the content type taken from the .js extension.
  http::Response head = world.Do(World::MakeRequest("HEAD", "/app.js", kIP));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.head_only);
  EXPECT_EQ(head.headers.Get("content-type"), "text/javascript; charset=utf-8");
}

// ServesFile accepts only GET and HEAD requests outside the API prefix; API reads and every other
// method are left to the workers.
TEST(PortalRoutes, OnlyTheFileRoutesServeFiles) {
  struct Case {
    std::string method;
    std::string path;
    bool file;
  };
  const Case cases[] = {
      {"GET", "/", true},
      {"HEAD", "/app.js", true},
      {"GET", "/pay/done", true},
      {"GET", "/api/portal", true},
      {"GET", "/api/portal/status", false},
      {"GET", "/api/portal/setup/qr.png", false},
      {"HEAD", "/api/portal/status", false},
      {"POST", "/index.html", false},
      {"PUT", "/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Portal::ServesFile(World::MakeRequest(c.method, c.path, kIP)), c.file)
        << c.method << " " << c.path;
  }
}

// A router whose every MAC lookup waits at a gate, as the router program does when it is slow.
class SlowRouter final : public engine::Router {
 public:
  explicit SlowRouter(http::test_support::Gate& gate) : gate_(gate) {}
  Status Authorize(const std::string&, int64_t, int64_t, int64_t) override { return Ok(); }
  Status Disconnect(const std::string&) override { return Ok(); }
  // Each lookup blocks at the gate until the test opens it, then reports no MAC, so a status poll
  // ties up the worker that runs it.
  Result<std::string> LookupMac(const std::string&) override {
    gate_.Pass();
    return std::string();
  }

 private:
  http::test_support::Gate& gate_;
};

// With one worker and no queue, a status poll stuck in the router lookup holds the only worker;
// pages must still load because ServesFile sends them down the quick path.
TEST(PortalServer, ThePageLoadsWhileEveryWorkerWaitsOnTheRouter) {
  World world;
  testing::WriteFileOrDie(world.www.File("app.js"), "let a = 1;");
  http::test_support::Gate gate;
  SlowRouter slow(gate);
  // The portal is built on the slow router, while the engine, clock and files are the World's.
  Portal portal({.engine = world.engine.get(),
                 .router = &slow,
                 .dir = world.www.path(),
                 .clock = &world.clock,
                 .files = &world.files});
  http::NetworkThread network;
  auto server = http::HttpServer::Listen(
      network, "127.0.0.1:0", [&portal](const http::Request& r) { return portal.Handle(r); },
      {.workers = 1, .queue = 0, .quick = Portal::ServesFile});
  ASSERT_TRUE(server) << server.error().text();
  // Declared after the server, it is destroyed first, so the gate opens even when an assertion
  // returns early and the blocked handler can finish.
  struct OpenAtEnd {
    http::test_support::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } open_at_end{gate};  // before the server waits for its handlers
  const std::string address = (*server)->LocalAddress();
  constexpr char kPoll[] = "GET /api/portal/status HTTP/1.1\r\nHost: t\r\n\r\n";

  auto waiting = http::test_support::Conn::To(address);
  ASSERT_TRUE(waiting && waiting->Send(kPoll));
  // Waits until the first poll's lookup is inside the gate, so the worker is known to be busy
  // before the second poll arrives.
  ASSERT_TRUE(gate.WaitEntered(1));
  auto refused = http::test_support::Conn::To(address);
  ASSERT_TRUE(refused);
  // With no worker free and a queue of zero, the second poll is answered 503 at once instead of
  // waiting.
  auto reply = refused->Ask(kPoll);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503) << "every worker is taken";

  auto page = http::test_support::Conn::To(address);
  ASSERT_TRUE(page);
  // The index, the script and a path that falls back to the index are all served on one connection
  // while the worker is still blocked.
  for (const char* path : {"/", "/app.js", "/pay/done"}) {
    reply = page->Ask(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200) << path;
  }
  EXPECT_EQ(reply->body, "<h1>portal</h1>");
  // Opening the gate lets the first poll finish; its reply arrives on its own connection with 200.
  gate.Open();
  reply = waiting->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// ---- Rate limits ----

TEST(PortalLimits, TheTwentyFirstPostOfAnIPIsRefusedBeforeItsHeaderIsRead) {
  // The limit is counted per address over a window that starts at the address's first POST.
  World world;
  world.ReaderOnline();
  // Twenty POSTs without the header are each refused with 403 but still spend the address's
  // budget.
  for (int i = 1; i <= 20; ++i) {
    http::Request req = World::MakeRequest("POST", "/api/portal/coin-window", kIP);
    // Refused requests count too.
    ASSERT_EQ(world.Do(req).status, 403) << i;
  }
  LedgerMark before = world.Mark();
  // The 21st POST carries the header yet gets 429, so the limit is checked before the header.
  http::Response res = world.Post("/api/portal/coin-window");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, ErrorBody("rate_limited"));
  // Any path under the prefix is limited the same way, even one that would be not_found.
  EXPECT_EQ(world.Do(World::MakeRequest("POST", "/api/portal/x", kIP)).status, 429);
  EXPECT_TRUE(world.Mark() == before);
  EXPECT_TRUE(world.link.Take().empty()) << "no window was opened";

  // Another address has its own budget; reads are not limited by it.
  EXPECT_EQ(world.Post("/api/portal/coin-window", kIP2).status, 200);
  EXPECT_EQ(world.Get("/api/portal/status").status, 200);

  // The window is fixed at the first POST and reopens after 60 s.
  world.lim_now += 60s;
  // Exactly 60 s after the first POST the window is still closed; 1 ms later it has reopened, and
  // the POST with its header reaches routing and gets 404.
  EXPECT_EQ(world.Post("/api/portal/nothing").status, 429);
  world.lim_now += 1ms;
  EXPECT_EQ(world.Post("/api/portal/nothing").status, 404);
}

TEST(PortalLimits, StatusReadsAreLimitedTo120PerMinuteAndIPv4InIPv6IsTheSameClient) {
  World world;
  // The 120 reads alternate between a plain IPv4 remote and the same address mapped into IPv6; all
  // count against one budget.
  for (int i = 1; i <= 120; ++i) {
    const std::string remote = i % 2 ? "10.0.0.5:40000" : "[::ffff:10.0.0.5]:40001";
    http::Request req = World::MakeRequest("GET", "/api/portal/status", kIP);
    req.remote = remote;
    ASSERT_EQ(world.Do(req).status, 200) << i;
  }
  // The 121st read, through the World's default address, is refused, so that address shares the
  // budget the alternating remotes used up.
  http::Response res = world.Get("/api/portal/status");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, ErrorBody("rate_limited"));
  EXPECT_EQ(world.Get("/api/portal/status", kIP2).status, 200);
  // POSTs have their own limiter.
  EXPECT_EQ(world.Post("/api/portal/nothing").status, 404);
  // 61 s later the read window has reopened.
  world.lim_now += 61s;
  EXPECT_EQ(world.Get("/api/portal/status").status, 200);
}

// A payment lookup waits on the cloud, so it has a limit of its own (the payments tests); the
// QR code is a local image and has none.
TEST(PortalLimits, QRCodeIsNotLimited) {
  World world({.setup = true});
  // 200 reads pass both the 20-POST and the 120-read budgets, so any limit on this route would
  // show.
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(world.Get("/api/portal/setup/qr.png").status, 200) << i;
  }
}

// ---- Status document ----

class PortalStatusTest : public ::testing::Test {
 protected:
  // The default configuration's business and pricing members.
  static constexpr std::string_view kDefaultBusiness =
      R"("business":{"businessName":"KAVRO WiFi","supportContact":"","termsText":"",)"
      R"("defaultLanguage":"en","accentColor":"#2A8BDF"})";
  static constexpr std::string_view kDefaultPricing =
      R"("pricing":{"bandwidth":{"downKbps":5000,"upKbps":2000},"id":"default","rates":[)"
      "{\"amountCentavos\":100,\"seconds\":600,\"label\":\"\u20b11 = 10 min\"},"
      "{\"amountCentavos\":500,\"seconds\":3600,\"label\":\"\u20b15 = 1 hr\"},"
      "{\"amountCentavos\":1000,\"seconds\":9000,\"label\":\"\u20b110 = 2.5 hrs\"},"
      "{\"amountCentavos\":2000,\"seconds\":21600,\"label\":\"\u20b120 = 6 hrs\"}"
      R"(],"version":1})";

  // Builds the whole body an unresolved device sees; only the slot member varies, and the body
  // ends with a newline after the closing brace.
  static std::string UnknownDevice(std::string_view slot) {
    return "{" + std::string(kDefaultBusiness) +
           R"(,"client":{"known":false,"macHint":null,"randomizedMac":false},)"
           R"("lastTransaction":null,"payments":{"available":false,"reason":"not_configured"},)"
           R"("pendingCredit":false,)" +
           std::string(kDefaultPricing) + R"(,"session":null,"setup":null,"slot":)" +
           std::string(slot) + R"(,"vouchers":{"available":false}})" + "\n";
  }
};

TEST_F(PortalStatusTest, KnownDeviceWithSessionWindowAndEveryComponent) {
  // Every optional component is present, so every member of the document has content to check.
  World world({.simulated = true, .payments = true, .sim = true, .setup = true, .vouchers = true});
  world.vouchers.active = 2;
  DeviceConfig cfg = DefaultConfig(world.clock.Now());
  cfg.ConfigVersion = 2;
  cfg.Issuer = "cloud";
  cfg.Pricing.ID = "promo";
  cfg.Pricing.Version = 3;
  // The second rate has an empty label, and the expected JSON leaves label out for it; resetting
  // bandwidth makes the bandwidth member null.
  cfg.Pricing.Rates = std::vector<Rate>{{100, 600, "\u20b11"}, {500, 3600, ""}};
  cfg.Pricing.Bandwidth.reset();
  cfg.Settings.Portal.BusinessName = "<Kape & WiFi>";
  cfg.Settings.Portal.SupportContact = "0917";
  cfg.Settings.Portal.Theme = "dark";
  ASSERT_EQ(world.engine->ApplyConfig(EncodeConfig(cfg)), true);

  // A voucher whose authorisation the router refused, then a coin window with one coin.
  world.router.FailAuthorize();
  // The refused authorisation shows up as the last transaction's authorization_failed status and
  // as routerAuthorized false in the session.
  auto grant = world.engine->GrantCredit("voucher", "voucher:x", kMac, 600, 100, "voucher");
  ASSERT_TRUE(grant);
  world.ReaderOnline();
  ASSERT_EQ(world.Post("/api/portal/coin-window").status, 200);
  // Five pulses make one coin, worth 500 centavos in the slot.
  ASSERT_EQ(world.Post("/api/portal/dev/coin", kIP, R"({"pulses":5})").status, 200);
  // 10 s into the window secondsLeft reads 35, and the stranger test reads 42 after 3 s, both
  // consistent with a 45-second window.
  world.clock.Advance(10s);

  http::Response res = world.Get("/api/portal/status");
  EXPECT_EQ(res.status, 200);
  ExpectJSONReply(res);
  const std::string want =
      R"({"business":{"businessName":"\u003cKape \u0026 WiFi\u003e","supportContact":"0917",)"
      R"("termsText":"","defaultLanguage":"en","accentColor":"#2A8BDF","theme":"dark"},)"
      // 0xaa has the locally administered bit set.
      R"("client":{"known":true,"macHint":"ee:01","randomizedMac":true},)"
      R"("lastTransaction":{"amountCentavos":100,"at":"2025-01-01T00:00:00.000Z",)"
      R"("kind":"voucher","ref":")" +
      engine::TxRef(grant->TxID) +
      R"(","seconds":600,"status":"authorization_failed"},)"
      R"("payments":{"available":true,"reason":null},"pendingCredit":true,)"
      R"("pricing":{"bandwidth":null,"id":"promo","rates":[)"
      "{\"amountCentavos\":100,\"seconds\":600,\"label\":\"\u20b11\"},"
      R"({"amountCentavos":500,"seconds":3600}],"version":3},)"
      R"("session":{"clientMac":"aa:bb:cc:dd:ee:01","consumedSeconds":0,"creditedSeconds":600,)"
      R"("id":")" +
      grant->SessionID +
      R"(","paused":false,"pausedByCustomer":false,"remainingSeconds":600,)"
      R"("routerAuthorized":false,)"
      R"("startedAt":"2025-01-01T00:00:00.000Z","status":"active"},)"
      R"("setup":{"claimUrl":"https://cloud.example/claim?c=K7Q2\u0026x=\u003cy\u003e",)"
      R"("code":"K7Q2","qr":"/api/portal/setup/qr.png"},)"
      R"("slot":{"coinCount":1,"secondsLeft":35,"simulated":true,"state":"mine",)"
      R"("testCoins":true,"totalCentavos":500},"vouchers":{"available":true}})"
      "\n";
  EXPECT_EQ(res.body, want);
}

// A stranger's document changes only in its slot member across the window's life: offline, then
// busy, then idle.
TEST_F(PortalStatusTest, UnknownDeviceSeesOnlyTheSlotsState) {
  World world;
  EXPECT_EQ(world.Get("/api/portal/status", kStrangerIP).body,
            UnknownDevice(R"({"coinCount":0,"secondsLeft":0,"simulated":false,)"
                          R"("state":"offline","testCoins":false,"totalCentavos":0})"));

  // Someone else's window, with a coin in it: busy, with its time but not its money.
  world.ReaderOnline();
  ASSERT_EQ(world.Post("/api/portal/coin-window").status, 200);
  // The coin arrives straight from the device chip, so the window holds money that a stranger must
  // not see.
  world.engine->OnDevice(kChip, {.Type = "COIN", .Seq = 1, .Pulses = 5});
  world.clock.Advance(3s);
  EXPECT_EQ(world.Get("/api/portal/status", kStrangerIP).body,
            UnknownDevice(R"({"coinCount":0,"secondsLeft":42,"simulated":false,)"
                          R"("state":"busy","testCoins":false,"totalCentavos":0})"));

  // A router that cannot be asked counts as an unknown device.
  world.router.FailLookup();
  EXPECT_EQ(world.Get("/api/portal/status").body,
            UnknownDevice(R"({"coinCount":0,"secondsLeft":42,"simulated":false,)"
                          R"("state":"busy","testCoins":false,"totalCentavos":0})"));

  // Closing the window and bringing the reader back leaves the slot idle with no time left.
  ASSERT_EQ(world.Post("/api/portal/coin-window/done").status, 200);
  world.ReaderOnline();
  EXPECT_EQ(world.Get("/api/portal/status", kStrangerIP).body,
            UnknownDevice(R"({"coinCount":0,"secondsLeft":0,"simulated":false,)"
                          R"("state":"idle","testCoins":false,"totalCentavos":0})"));
}

// The first octet decides randomizedMac: 02, da and 06 have the locally administered bit 0x02 set,
// while 00 and f8 do not.
TEST_F(PortalStatusTest, ClientMember) {
  struct Case {
    std::string mac;
    std::string want;
  };
  const Case cases[] = {
      {"02:00:00:00:10:20", R"("client":{"known":true,"macHint":"10:20","randomizedMac":true})"},
      {"da:a1:19:00:00:01", R"("client":{"known":true,"macHint":"00:01","randomizedMac":true})"},
      {"00:1a:2b:3c:4d:5e", R"("client":{"known":true,"macHint":"4d:5e","randomizedMac":false})"},
      {"f8:ff:c2:01:02:03", R"("client":{"known":true,"macHint":"02:03","randomizedMac":false})"},
      {"06:00:00:00:00:0f", R"("client":{"known":true,"macHint":"00:0f","randomizedMac":true})"},
  };
  World world;
  for (const Case& c : cases) {
    // The same World is reused, and replacing the router's entry for one address changes the
    // client member on each read.
    world.router.macs["10.0.0.50"] = c.mac;
    std::string body = world.StatusBody("10.0.0.50");
    EXPECT_NE(body.find(c.want), std::string::npos) << c.mac << "\n" << body;
  }
}

// Payments are available only when the component is present, the cloud check passes and Available
// says yes; a failing cloud check wins over a payment component that is not configured.
TEST_F(PortalStatusTest, PaymentsMemberAsksEachComponentOnce) {
  struct Case {
    bool present;
    bool available;
    bool cloud_ok;
    std::string want;
  };
  const Case cases[] = {
      {true, true, true, R"("payments":{"available":true,"reason":null})"},
      {true, true, false, R"("payments":{"available":false,"reason":"cloud_unreachable"})"},
      {true, false, false, R"("payments":{"available":false,"reason":"cloud_unreachable"})"},
      {true, false, true, R"("payments":{"available":false,"reason":"not_configured"})"},
      {false, true, true, R"("payments":{"available":false,"reason":"not_configured"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    World world({.payments = c.present});
    world.payments.available = c.available;
    world.cloud_ok = c.cloud_ok;
    std::string body = world.Get("/api/portal/status").body;
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
    // Available is asked at most once per status read, and the cloud check at most twice.
    EXPECT_LE(world.payments.available_calls, 1);
    EXPECT_LE(world.cloud_ok_calls, 2);
  }
}

// A setup component that is present but not in progress still writes setup as null.
TEST_F(PortalStatusTest, SetupAndVoucherMembers) {
  World world({.setup = true, .vouchers = true});
  world.setup.info.InProgress = false;
  world.vouchers.active = 0;
  std::string body = world.StatusBody();
  EXPECT_NE(body.find(R"("setup":null,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("vouchers":{"available":false})"), std::string::npos) << body;

  // A single active voucher is enough to make vouchers available.
  world.vouchers.active = 1;
  body = world.StatusBody();
  EXPECT_NE(body.find(R"("vouchers":{"available":true})"), std::string::npos) << body;
}

TEST_F(PortalStatusTest, TestCoinsNeedBothTheSimulatedEngineAndTheInserter) {
  const struct {
    bool simulated;
    bool sim;
    std::string want;
  } cases[] = {
      {false, false, R"("simulated":false,"state":"offline","testCoins":false)"},
      {false, true, R"("simulated":false,"state":"offline","testCoins":false)"},
      {true, false, R"("simulated":true,"state":"offline","testCoins":false)"},
      {true, true, R"("simulated":true,"state":"offline","testCoins":true)"},
  };
  for (const auto& c : cases) {
    // Each combination gets a fresh World, so the components are fixed when it is built.
    World world({.simulated = c.simulated, .sim = c.sim});
    std::string body = world.StatusBody();
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace kavro::web
