/*
 * Exercises the admin HTTP handler end to end: each test builds an AdminWorld, sends hand-built
 * requests through Admin::Handle, and checks the status, body and headers it returns. AdminWorld
 * opens a real engine and owner store in a temporary directory and gives Admin fakes for the coin
 * box, clock, router and file operations, so tests can read what each request changed. Requests
 * come from Make, optionally with a credential added by WithBearer. Mark snapshots ledger state
 * and journal text so refused requests can be shown to change nothing. Owner sessions need a
 * reset-button press (Press) before the first password is set, and login throttling runs on
 * lim_now, a time separate from the fake clock.
 */
#include "web/admin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "web/owner_page.h"
#include "web/portal_fixture.h"

namespace kavro::web {
namespace {

constexpr char kToken[] = "0123456789abcdef";  // 16 characters: the shortest honoured
constexpr char kLocal[] = "127.0.0.1";
constexpr char kHost[] = "127.0.0.1:8081";
constexpr char kBlockedIP[] = "192.168.88.20";
constexpr char kPassword[] = "correct horse";
// The full text comes back on /local/api/health, while /healthz answers with only the status
// field.
constexpr char kHealth[] = R"({"status":"degraded","reasons":["coin_reader_offline"]})";
// Uses a dash-separated upper-case MAC; the MAC is normalised before the grant reaches the router,
// as BoundariesPassAndTheMACIsNormalised checks.
constexpr char kAdjustBody[] =
    R"({"clientMac":"AA-BB-CC-DD-EE-01","seconds":600,"reason":"refund","idempotencyKey":"k-000001"})";

// Records each call instead of acting on it, so tests can count pairings and unbinds and tell
// whether a request reached the coin box.
class FakeCoinBox final : public CoinBox {
 public:
  void OpenPairing(std::chrono::milliseconds d) override { pairings.push_back(d); }
  std::string StatusJSON() override {
    return R"({"bound":["a1b2c3"],"active":"a1b2c3","pairingOpen":false})";
  }
  kavro::Status Unbind(const std::string& chip) override {
    unbound.push_back(chip);
    // The chip is recorded before the failure is returned, so a failed unbind still shows up in
    // unbound.
    if (fail_unbind) return Fail("bindings not saved");
    return Ok();
  }

  std::vector<std::chrono::milliseconds> pairings;
  std::vector<std::string> unbound;
  bool fail_unbind = false;
};

// Defaults give a valid token, an owner store and coin-box Wi-Fi; tests turn off one of them
// through a designated initialiser.
struct Setup {
  std::string token = kToken;
  bool owner = true;
  bool wifi = true;
};

// The admin handler over a real engine and owner store in a temporary directory.
struct AdminWorld {
  // The steps run in order: the router's MAC table is filled before the engine opens, and the
  // "reset" directory is made before the store, whose reset flag lives inside it.
  explicit AdminWorld(Setup s = {}) {
    router.macs = {{kIP, kMac}};
    auto e = engine::Engine::Open(
        {.dir = data.path(), .clock = &clock, .router = &router, .log = &Logger::Discard()});
    // Only a failed open prints the engine's error text.
    EXPECT_TRUE(e) << e.error().text();
    engine = std::move(*e);
    // Press writes its flag file into this directory, so without it every button press in a test
    // would fail to write.
    EXPECT_EQ(mkdir(data.File("reset").c_str(), 0700), 0);
    store = std::make_unique<owner::Store>(owner::Store::Options{
        .path = data.File("owner.json"), .reset_flag = flag, .clock = &clock, .files = &files});
    std::optional<CoinboxWifi> wifi;
    if (s.wifi) wifi = CoinboxWifi{.SSID = "kavro-box", .PSK = "secret<&>", .RouterIP = "10.9.0.1"};
    admin = std::make_unique<Admin>(Admin::Options{
        .token = s.token,
        .owner = s.owner ? store.get() : nullptr,
        .health = [] { return std::string(kHealth); },
        .coin_box = &box,
        .on_adjust =
            [this](const std::string& mac, int64_t seconds, const std::string& reason,
                   const std::string& key) {
              // Adjustments go through LocalAdjust on this same engine, so their grants land in
              // the ledger that Mark reads and in the fake router's Auths.
              return LocalAdjust(*engine, mac, seconds, reason, key);
            },
        .coinbox_wifi = wifi,
        .blocked = ParseCIDRs("10.0.0.0/22,10.10.0.0/22,192.168.88.0/24,fc00::/7,fe80::/10"),
        .hosts = {"router.lan"},
        .limiter_now = [this] { return lim_now; },
        .sales = [] { return std::string(R"({"today":{"coins":3}})"); },
    });
  }

  // Stamps the flag with the fake clock's current time in whole seconds. The tests show this opens
  // a 600 s window in which a password can be set without a session.
  void Press() {
    testing::WriteFileOrDie(flag, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     clock.Now().time_since_epoch())
                                                     .count()));
  }
  // An "owner.json" holding kPassword, made once: each derivation takes a noticeable time.
  void WritePasswordFile() {
    // The static is filled on the first call only. The temporary world it builds is gone
    // afterwards, but its owner.json text is kept and copied into each later world.
    static const std::string text = [] {
      AdminWorld first;
      first.OwnerSession();
      return testing::ReadFileOrDie(first.data.File("owner.json"));
    }();
    testing::WriteFileOrDie(data.File("owner.json"), text);
  }
  // Sets kPassword through the button and returns an owner session.
  std::string OwnerSession() {
    // Setting a password without a session is refused unless the button window is open, so the
    // press must come first.
    Press();
    EXPECT_TRUE(store->SetPassword(kPassword, {}));
    return *store->Login(kPassword);
  }

  // Defaults to the loopback address with a fixed port and the Host header kHost, which together
  // pass the network and host checks. The content-type header is set only when there is a body.
  static http::Request Make(std::string method, std::string path, std::string body = "",
                            const std::string& ip = kLocal) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.target = req.path;
    req.remote = ip + ":40000";
    req.headers.Set("host", kHost);
    if (!body.empty()) req.headers.Set("content-type", "application/json");
    req.body = std::move(body);
    return req;
  }
  // Takes the request by value and returns the changed copy, so callers reassign the result.
  static http::Request WithBearer(http::Request req, const std::string& credential) {
    req.headers.Set("authorization", "Bearer " + credential);
    return req;
  }
  http::Response Do(const http::Request& req) { return admin->Handle(req); }
  // Captures both the in-memory ledger and the journal file on disk, so comparing two marks
  // catches a change in either.
  LedgerMark Mark() {
    LedgerMark m;
    engine->WithState([&](const ledger::State& s) { m.state = s; });
    m.journal = testing::ReadFileOrDie(data.File("journal.jsonl"));
    return m;
  }

  testing::TempDir data;
  std::string flag = data.File("reset/owner-reset");
  testing::FakeClock clock;
  testing::FakeRouter router;
  testing::FakeFileOps files;
  FakeCoinBox box;
  // Starts at 1000 s; LoginThrottledPerAddressAndNeverForever moves it 900 s and then 1 s past the
  // failures.
  Limiter::Clock::time_point lim_now{std::chrono::seconds(1000)};
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<owner::Store> store;
  std::unique_ptr<Admin> admin;
};

struct Reply {
  int status;
  std::string body;
};

// Only status and body are compared; headers are checked separately where they matter.
void ExpectReply(const http::Response& res, const Reply& want) {
  EXPECT_EQ(res.status, want.status);
  EXPECT_EQ(res.body, want.body);
}

// ---- Who may call what ----

TEST(AdminAuth, RoutesByCaller) {
  // kWrongToken differs from kToken only by the case of its last character. kLowerCaseScheme sends
  // a valid session with the scheme written "bearer", which is refused, so the scheme match is
  // case-sensitive. kBlocked carries the admin token but comes from a blocked address.
  enum Caller { kNone, kWrongToken, kLowerCaseScheme, kAdminToken, kSession, kBlocked };
  struct Route {
    std::string method;
    std::string path;
    std::string body;
    Reply ok;
    bool open;  // answered without authentication
  };
  // Of these routes only owner/state is open. The unknown route under /local/api gets a 401 before
  // its 404, so authentication is checked before route lookup there.
  const Route routes[] = {
      {"GET", "/local/api/health", "", {200, std::string(kHealth) + "\n"}, false},
      {"GET",
       "/local/api/coinbox",
       "",
       {200, R"({"bound":["a1b2c3"],"active":"a1b2c3","pairingOpen":false})"
             "\n"},
       false},
      {"POST",
       "/local/api/coinbox/pair",
       "",
       {200, "{\"ok\":true,\"pairingWindowSeconds\":120}\n"},
       false},
      {"DELETE", "/local/api/coinbox/a1b2c3", "", {200, "{\"ok\":true}\n"}, false},
      {"GET",
       "/local/api/coinbox/wifi",
       "",
       {200, R"({"ssid":"kavro-box","psk":"secret\u003c\u0026\u003e","routerIp":"10.9.0.1"})"
             "\n"},
       false},
      {"GET", "/local/api/sales", "", {200, "{\"today\":{\"coins\":3}}\n"}, false},
      {"GET", "/local/api/nothing-here", "", {404, ErrorBody("not_found")}, false},
      {"GET",
       "/local/api/owner/state",
       "",
       {200, R"({"passwordSet":true,"resetWindowSeconds":0,"minPasswordLength":8})"
             "\n"},
       true},
  };
  // 8 routes times 6 callers makes 48 fresh worlds, so the pairing and unbind counters start at
  // zero for every pair.
  for (const Route& route : routes) {
    for (Caller caller : {kNone, kWrongToken, kLowerCaseScheme, kAdminToken, kSession, kBlocked}) {
      SCOPED_TRACE(route.method + " " + route.path + " caller " + std::to_string(caller));
      AdminWorld world;
      // With a stored password, owner/state reports passwordSet true and the store can hand out
      // sessions.
      world.WritePasswordFile();
      const bool needs_session = caller == kSession || caller == kLowerCaseScheme;
      // A session is made only for callers that send one.
      const std::string session = needs_session ? *world.store->Login(kPassword) : "";
      const LedgerMark before = world.Mark();
      http::Request req = AdminWorld::Make(route.method, route.path, route.body,
                                           caller == kBlocked ? kBlockedIP : kLocal);
      if (caller == kWrongToken) req = AdminWorld::WithBearer(req, "0123456789abcdeF");
      if (caller == kLowerCaseScheme) req.headers.Set("authorization", "bearer " + session);
      if (caller == kAdminToken || caller == kBlocked) req = AdminWorld::WithBearer(req, kToken);
      if (caller == kSession) req = AdminWorld::WithBearer(req, session);
      const http::Response res = world.Do(req);
      const bool allowed = route.open || caller == kAdminToken || caller == kSession;
      // The admin token makes no difference here: the blocked-network check comes first and
      // answers 404.
      if (caller == kBlocked) {
        ExpectReply(res, {404, ErrorBody("not_found")});
      } else if (allowed) {
        ExpectReply(res, route.ok);
      } else {
        ExpectReply(res, {401, ErrorBody("unauthorized")});
      }
      const bool reached = allowed && caller != kBlocked;
      // The coin box is called only when the request got past every check and the route is pair or
      // unbind.
      EXPECT_EQ(world.box.pairings.size(), reached && route.path.ends_with("/pair") ? 1u : 0u);
      EXPECT_EQ(world.box.unbound.size(), reached && route.method == "DELETE" ? 1u : 0u);
      // None of these routes writes to the ledger, whatever the caller.
      EXPECT_TRUE(world.Mark() == before);
    }
  }
}

// The owner page needs no token: it is what the owner logs in with.
TEST(AdminPage, ServedOnItsPathsOnly) {
  // The cases show the HTML page is served on "/", "/local" and "/local/" and the script only on
  // its exact path. Other names, and a trailing slash after the script, get 404. No request here
  // carries a credential.
  AdminWorld world;
  struct Case {
    std::string path;
    std::string_view body;  // empty: 404
    std::string content_type;
    bool csp;
  };
  const Case cases[] = {
      {"/", OwnerPageHtml(), "text/html; charset=utf-8", true},
      {"/local", OwnerPageHtml(), "text/html; charset=utf-8", true},
      {"/local/", OwnerPageHtml(), "text/html; charset=utf-8", true},
      {"/local/page.js", OwnerPageScript(), "text/javascript; charset=utf-8", false},
      {"/local/index.html", "", "", false},
      {"/local/page.js/", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const http::Response res = world.Do(AdminWorld::Make("GET", c.path));
    if (c.body.empty()) {
      ExpectReply(res, {404, ErrorBody("not_found")});
      continue;
    }
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("content-type"), c.content_type);
    // Only the HTML page carries a content-security-policy and x-frame-options; the script gets
    // neither header.
    EXPECT_EQ(res.headers.Get("content-security-policy"),
              c.csp ? "default-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'" : "");
    EXPECT_EQ(res.headers.Get("x-frame-options"), c.csp ? "DENY" : "");
  }
  const http::Response blocked = world.Do(AdminWorld::Make("GET", "/", "", kBlockedIP));
  ExpectReply(blocked, {404, ErrorBody("not_found")});
}

// A page elsewhere in the owner's browser, whether it rebinds its own name to the router or posts
// across sites, is refused before anything is looked at.
TEST(AdminAuth, OnlyItsOwnHostAndOrigin) {
  const struct {
    std::string host;    // "-": no Host header
    std::string origin;  // "-": no Origin header
    bool own;
  } cases[] = {
      {"127.0.0.1:8081", "-", true},
      {"127.0.0.1", "-", true},
      {"[::1]:8081", "-", true},
      {"[::1]", "-", true},
      {"localhost:8081", "-", true},
      {"LocalHost", "-", true},
      {"router.lan:8081", "-", true},
      {"ROUTER.LAN.", "-", true},
      {"127.0.0.1:8081", "http://127.0.0.1:8081", true},
      {"127.0.0.1:80", "http://127.0.0.1", true},
      {"router.lan:8081", "http://Router.lan:8081", true},
      {"-", "-", false},
      {"", "-", false},
      {"rebound.test:8081", "-", false},
      {"127.0.0.1.rebound.test", "-", false},
      {"localhost.rebound.test", "-", false},
      {"::1", "-", false},
      {"[::1", "-", false},
      {"[127.0.0.1]:8081", "-", false},
      {"127.0.0.1:", "-", false},
      {"127.0.0.1:x", "-", false},
      {"127.0.0.1:8081", "null", false},
      {"127.0.0.1:8081", "", false},
      {"127.0.0.1:8081", "http://localhost:8081", false},
      {"127.0.0.1:8081", "https://127.0.0.1:8081", false},
      {"127.0.0.1:8081", "http://127.0.0.1:8082", false},
      {"127.0.0.1:8081", "http://127.0.0.1", false},
      {"127.0.0.1:8081", "http://rebound.test:8081", false},
  };
  for (const auto& c : cases) {
    // The paths include the open probe, the page, the script and an open API route, so an accepted
    // host gets 200 on each without a credential.
    for (const char* path : {"/healthz", "/", "/local/page.js", "/local/api/owner/state"}) {
      SCOPED_TRACE(c.host + " origin " + c.origin + " " + path);
      AdminWorld world;
      http::Request req = AdminWorld::Make("GET", path);
      if (c.host == "-") {
        // Clearing every header removes Host as well.
        req.headers = {};
      } else {
        req.headers.Set("host", c.host);
      }
      if (c.origin != "-") req.headers.Set("origin", c.origin);
      const http::Response res = world.Do(req);
      if (c.own) {
        EXPECT_EQ(res.status, 200);
      } else {
        ExpectReply(res, {403, ErrorBody("forbidden")});
      }
    }
  }
  // The bearer token changes nothing, and a blocked network still gets its 404 first.
  AdminWorld world;
  http::Request req =
      AdminWorld::WithBearer(AdminWorld::Make("POST", "/local/api/coinbox/pair"), kToken);
  // The admin token does not get past the host check, and the pair route is never reached.
  req.headers.Set("host", "rebound.test:8081");
  ExpectReply(world.Do(req), {403, ErrorBody("forbidden")});
  EXPECT_TRUE(world.box.pairings.empty());
  // The blocked-network check comes before the host check: the same bad host from a blocked
  // address gets 404, not 403.
  req.remote = std::string(kBlockedIP) + ":1";
  ExpectReply(world.Do(req), {404, ErrorBody("not_found")});
}

// An adjustment with the token returns 201 and changes the ledger; without it the answer is 401
// and the ledger is unchanged.
TEST(AdminAuth, AdjustmentNeedsAuthorization) {
  for (bool with_token : {false, true}) {
    AdminWorld world;
    const LedgerMark before = world.Mark();
    http::Request req = AdminWorld::Make("POST", "/local/api/adjustments", kAdjustBody);
    if (with_token) req = AdminWorld::WithBearer(req, kToken);
    const http::Response res = world.Do(req);
    EXPECT_EQ(res.status, with_token ? 201 : 401);
    EXPECT_EQ(world.Mark() == before, !with_token);
  }
}

TEST(AdminAuth, TokenShorterThan16IsNeverHonoured) {
  // The tokens are 15 characters, 16 characters and empty. With a configured token under 16
  // characters, even a matching credential is refused, so an empty token cannot be matched by an
  // empty bearer.
  for (std::string token : {"0123456789abcde", "0123456789abcdef", ""}) {
    SCOPED_TRACE(token);
    AdminWorld world({.token = token});
    const http::Response res =
        world.Do(AdminWorld::WithBearer(AdminWorld::Make("GET", "/local/api/health"), token));
    EXPECT_EQ(res.status, token.size() >= 16 ? 200 : 401);
  }
}

TEST(AdminAuth, RepliesCarryTheSecurityHeaders) {
  AdminWorld world;
  const http::Response res = world.Do(AdminWorld::Make("GET", "/local/api/health"));
  EXPECT_EQ(res.headers.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.headers.Get("x-content-type-options"), "nosniff");
  EXPECT_EQ(res.headers.Get("x-frame-options"), "DENY");
  EXPECT_EQ(res.headers.Get("cache-control"), "no-store");
}

// /healthz answers any method, DELETE included, and drops the reasons list. IPv4-mapped IPv6
// addresses are checked against the IPv4 ranges, and zone suffixes do not hide a link-local
// address.
TEST(AdminRoutes, HealthProbeAndPathsOutsideTheAPI) {
  const struct {
    std::string method;
    std::string path;
    std::string ip;
    Reply want;
  } cases[] = {
      {"GET", "/healthz", kLocal, {200, "{\"status\":\"degraded\"}\n"}},
      {"DELETE", "/healthz", kLocal, {200, "{\"status\":\"degraded\"}\n"}},
      {"GET", "/healthz", kBlockedIP, {404, ErrorBody("not_found")}},
      {"GET", "/healthz", "10.0.3.255", {404, ErrorBody("not_found")}},
      {"GET", "/healthz", "10.0.4.1", {200, "{\"status\":\"degraded\"}\n"}},
      {"GET", "/healthz", "::ffff:192.168.88.7", {404, ErrorBody("not_found")}},
      {"GET", "/healthz", "not-an-address", {200, "{\"status\":\"degraded\"}\n"}},
      {"GET", "/healthz", "fd12:3456::9", {404, ErrorBody("not_found")}},
      {"GET", "/healthz", "fe80::1%2", {404, ErrorBody("not_found")}},
      {"GET", "/healthz", "fe80::1%br-lan", {404, ErrorBody("not_found")}},
      {"GET", "/healthz", "2001:db8::1", {200, "{\"status\":\"degraded\"}\n"}},
      {"GET", "/healthz/", kLocal, {404, ErrorBody("not_found")}},
      {"GET", "/local/api", kLocal, {404, ErrorBody("not_found")}},
      {"GET", "/nowhere", kLocal, {404, ErrorBody("not_found")}},
      {"get", "/local/api/owner/state", kLocal, {401, ErrorBody("unauthorized")}},
      {"GET", "/local/api/owner/state/", kLocal, {401, ErrorBody("unauthorized")}},
      {"GET", "/local/api/owner/login", kLocal, {401, ErrorBody("unauthorized")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " from " + c.ip);
    AdminWorld world;
    http::Request req = AdminWorld::Make(c.method, c.path);
    // IPv6 addresses are bracketed before the port is added so the handler can split host from
    // port.
    req.remote = c.ip.find(':') == std::string::npos ? c.ip + ":1" : "[" + c.ip + "]:1";
    // With no port and nothing parseable, the address is not treated as blocked and the probe
    // still answers 200.
    if (c.ip == "not-an-address") req.remote = c.ip;
    ExpectReply(world.Do(req), c.want);
  }
}

TEST(AdminRoutes, UnknownAuthenticatedRoutesAre404) {
  AdminWorld world;
  for (const char* path : {"/local/api/healthz", "/local/api/health/", "/local/api/coinbox/wifi/x",
                           "/local/api/adjustments/"}) {
    SCOPED_TRACE(path);
    ExpectReply(world.Do(AdminWorld::WithBearer(AdminWorld::Make("GET", path), kToken)),
                {404, ErrorBody("not_found")});
  }
}

TEST(AdminRoutes, WithoutOwnerStoreTheOwnerRoutesNeedTheToken) {
  AdminWorld world({.owner = false});
  // With no owner store, owner/state is no longer open: it needs the token and then finds no
  // route.
  ExpectReply(world.Do(AdminWorld::Make("GET", "/local/api/owner/state")),
              {401, ErrorBody("unauthorized")});
  ExpectReply(
      world.Do(AdminWorld::WithBearer(AdminWorld::Make("GET", "/local/api/owner/state"), kToken)),
      {404, ErrorBody("not_found")});
}

// ---- Coin box ----

TEST(AdminCoinBox, UnbindChecksTheChip) {
  // Lengths 6 and 16 pass and 5 and 17 fail. Upper-case hex, a slash and a non-hex word such as
  // "wifi" are refused with bad_chip before the coin box is called.
  const struct {
    std::string chip;
    Reply want;
  } cases[] = {
      {"a1b2c3", {200, "{\"ok\":true}\n"}},
      {"0123456789abcdef", {200, "{\"ok\":true}\n"}},
      {"", {400, ErrorBody("bad_chip")}},
      {"A1B2C3", {400, ErrorBody("bad_chip")}},
      {"a1b2c", {400, ErrorBody("bad_chip")}},
      {"0123456789abcdef0", {400, ErrorBody("bad_chip")}},
      {"a1b2c3/x", {400, ErrorBody("bad_chip")}},
      {"wifi", {400, ErrorBody("bad_chip")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip);
    AdminWorld world;
    ExpectReply(world.Do(AdminWorld::WithBearer(
                    AdminWorld::Make("DELETE", "/local/api/coinbox/" + c.chip), kToken)),
                c.want);
    EXPECT_EQ(world.box.unbound,
              c.want.status == 200 ? std::vector<std::string>{c.chip} : std::vector<std::string>{});
  }
}

TEST(AdminCoinBox, FailedUnbindAndMissingWifi) {
  // Without Wi-Fi settings the Wi-Fi route answers 404 no_coinbox_wifi, while pairing still works.
  // A failed unbind is reported as 500.
  AdminWorld world({.wifi = false});
  world.box.fail_unbind = true;
  ExpectReply(world.Do(AdminWorld::WithBearer(
                  AdminWorld::Make("DELETE", "/local/api/coinbox/a1b2c3"), kToken)),
              {500, ErrorBody("unbind_failed")});
  ExpectReply(
      world.Do(AdminWorld::WithBearer(AdminWorld::Make("GET", "/local/api/coinbox/wifi"), kToken)),
      {404, ErrorBody("no_coinbox_wifi")});
  ExpectReply(
      world.Do(AdminWorld::WithBearer(AdminWorld::Make("POST", "/local/api/coinbox/pair"), kToken)),
      {200, "{\"ok\":true,\"pairingWindowSeconds\":120}\n"});
  // The handler opens a 120 s pairing window, passed to the box as milliseconds.
  EXPECT_EQ(world.box.pairings, std::vector<std::chrono::milliseconds>{std::chrono::seconds(120)});
}

// ---- Adjustments ----

http::Response PostAdjust(AdminWorld& world, const std::string& body,
                          const std::string& content_type = "application/json") {
  http::Request req = AdminWorld::Make("POST", "/local/api/adjustments", body);
  // Overrides the content-type Make set, so a test can send a wrong or miscased type with a valid
  // body.
  req.headers.Set("content-type", content_type);
  return world.Do(AdminWorld::WithBearer(req, kToken));
}

// Fields are spliced in as raw JSON, so a test can pass a quoted number, a bare number for a
// string, or a value that does not fit.
std::string AdjustBody(const std::string& mac, const std::string& seconds,
                       const std::string& reason, const std::string& key) {
  return R"({"clientMac":)" + mac + R"(,"seconds":)" + seconds + R"(,"reason":)" + reason +
         R"(,"idempotencyKey":)" + key + "}";
}

// Together with the boundary test these fix the limits. Seconds must be a JSON integer from 1 to
// 604800. The reason must be at least 3 bytes and the key at least 8. The content-type must be
// exactly "application/json". A 17000-byte reason is refused.
TEST(AdminAdjust, BadRequestsChangeNothing) {
  const std::string mac = R"("aa:bb:cc:dd:ee:01")";
  const std::string reason = R"("refund")";
  const std::string key = R"("k-000001")";
  const struct {
    std::string name;
    std::string body;
    std::string content_type;
    std::string code;
  } cases[] = {
      {"seconds 0", AdjustBody(mac, "0", reason, key), "", "validation_failed"},
      {"seconds negative", AdjustBody(mac, "-5", reason, key), "", "validation_failed"},
      {"seconds 604801", AdjustBody(mac, "604801", reason, key), "", "validation_failed"},
      {"seconds as text", AdjustBody(mac, R"("600")", reason, key), "", "validation_failed"},
      {"seconds with fraction", AdjustBody(mac, "60.5", reason, key), "", "validation_failed"},
      {"seconds beyond int64", AdjustBody(mac, "99999999999999999999", reason, key), "",
       "validation_failed"},
      {"seconds missing",
       R"({"clientMac":"aa:bb:cc:dd:ee:01","reason":"refund","idempotencyKey":"k-000001"})", "",
       "validation_failed"},
      {"reason 2 bytes", AdjustBody(mac, "600", R"("ab")", key), "", "validation_failed"},
      {"reason a number", AdjustBody(mac, "600", "123", key), "", "validation_failed"},
      {"key 7 bytes", AdjustBody(mac, "600", reason, R"("k-00000")"), "", "validation_failed"},
      {"mac a number", AdjustBody("42", "600", reason, key), "", "validation_failed"},
      {"malformed", R"({"clientMac":"aa:bb:cc:dd:ee:01",)", "", "validation_failed"},
      {"not an object", "[1,2]", "", "validation_failed"},
      {"empty", "", "", "validation_failed"},
      {"plain text type", AdjustBody(mac, "600", reason, key), "text/plain", "validation_failed"},
      {"capitalised type", AdjustBody(mac, "600", reason, key), "Application/JSON",
       "validation_failed"},
      {"oversized", AdjustBody(mac, "600", R"(")" + std::string(17000, 'r') + R"(")", key), "",
       "validation_failed"},
      {"mac without separators", AdjustBody(R"("aabbccddeeff")", "600", reason, key), "",
       "invalid MAC"},
      {"mac with spaces", AdjustBody(R"(" aa:bb:cc:dd:ee:01")", "600", reason, key), "",
       "invalid MAC"},
      {"mac with dots", AdjustBody(R"("aa.bb.cc.dd.ee.01")", "600", reason, key), "",
       "invalid MAC"},
      {"mac not hex", AdjustBody(R"("aa:bb:cc:dd:ee:0g")", "600", reason, key), "", "invalid MAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdminWorld world;
    const LedgerMark before = world.Mark();
    ExpectReply(
        PostAdjust(world, c.body, c.content_type.empty() ? "application/json" : c.content_type),
        {400, ErrorBody(c.code)});
    EXPECT_TRUE(world.Mark() == before);
    EXPECT_TRUE(world.router.Auths().empty());
  }
}

// Both ends of the seconds range pass. Each grant reaches the router once, with the MAC written in
// kMac's form whatever its case or separators.
TEST(AdminAdjust, BoundariesPassAndTheMACIsNormalised) {
  const struct {
    std::string seconds;
    std::string reason;
    std::string key;
  } cases[] = {
      {"604800", R"("refund")", R"("k-000001")"},
      {"1", R"("abc")", R"("12345678")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    AdminWorld world;
    const http::Response res =
        PostAdjust(world, AdjustBody(R"("AA-BB:cc-DD:ee-01")", c.seconds, c.reason, c.key));
    ASSERT_EQ(res.status, 201) << res.body;
    ASSERT_EQ(world.router.Auths().size(), 1u);
    EXPECT_EQ(world.router.Auths()[0].mac, kMac);
    EXPECT_EQ(world.router.Auths()[0].seconds, std::stoll(c.seconds));
  }
}

// The stored key gets a "local-adj:" prefix and the grant is recorded with amount 0. A second post
// with the same idempotency key returns 201 with the first transaction and session IDs and
// duplicate true, and the ledger does not change.
TEST(AdminAdjust, RepeatedKeyAnswersTheFirstGrant) {
  AdminWorld world;
  const http::Response first = PostAdjust(world, kAdjustBody);
  ASSERT_EQ(first.status, 201);
  const LedgerMark after_first = world.Mark();
  ASSERT_EQ(after_first.state.Txs.size(), 1u);
  const auto& [tx_id, tx] = *after_first.state.Txs.begin();
  EXPECT_EQ(tx.Key, "local-adj:k-000001");
  EXPECT_EQ(tx.Kind, "adjustment");
  EXPECT_EQ(tx.Amount, 0);
  EXPECT_EQ(tx.Seconds, 600);
  EXPECT_EQ(tx.Reason, "refund");
  const std::string want =
      R"({"transactionId":")" + tx_id + R"(","sessionId":")" + tx.Session + R"(","duplicate":)";
  EXPECT_EQ(first.body, want + "false}\n");

  // Another MAC and other seconds under the same key grant nothing.
  const http::Response again = PostAdjust(
      world,
      R"({"clientMac":"aa:bb:cc:dd:ee:02","seconds":60,"reason":"again","idempotencyKey":"k-000001"})");
  ExpectReply(again, {201, want + "true}\n"});
  EXPECT_TRUE(world.Mark() == after_first);
}

TEST(AdminAdjust, EngineErrorTextIsTheCode) {
  AdminWorld world;
  // Closing the engine makes the next adjustment fail inside it; the handler returns that error
  // text as the code with status 400.
  ASSERT_TRUE(world.engine->Close());
  ExpectReply(PostAdjust(world, kAdjustBody), {400, ErrorBody("journal closed")});
}

// ---- Owner routes ----

http::Response PostJSON(AdminWorld& world, const std::string& path, const std::string& body,
                        const std::string& ip = kLocal, const std::string& bearer = "") {
  http::Request req = AdminWorld::Make("POST", path, body, ip);
  // An empty bearer means no authorization header is sent.
  if (!bearer.empty()) req = AdminWorld::WithBearer(req, bearer);
  return world.Do(req);
}

std::string TokenOf(const http::Response& res) {
  std::string token;
  json::Reader r(res.body);
  // Fails the test if the reply has no readable "token" field, and then returns an empty string.
  EXPECT_TRUE(json::ReadBound(r, std::vector<json::BoundField>{{"token", &token}}));
  return token;
}

TEST(AdminOwner, StateShowsTheWindowInWholeSeconds) {
  AdminWorld world;
  const http::Request state = AdminWorld::Make("GET", "/local/api/owner/state");
  ExpectReply(world.Do(state),
              {200, R"({"passwordSet":false,"resetWindowSeconds":0,"minPasswordLength":8})"
                    "\n"});
  world.Press();
  // 100 ms into the 600 s window leaves 599.9 s, which is reported rounded down to 599.
  world.clock.Advance(std::chrono::milliseconds(100));
  ExpectReply(world.Do(state),
              {200, R"({"passwordSet":false,"resetWindowSeconds":599,"minPasswordLength":8})"
                    "\n"});
}

TEST(AdminOwner, FirstPasswordNeedsTheButton) {
  AdminWorld world;
  const std::string body = R"({"newPassword":"correct horse"})";
  // Before any press even the admin token cannot set the first password.
  ExpectReply(PostJSON(world, "/local/api/owner/password", body, kLocal, kToken),
              {403, ErrorBody("press_reset_button")});
  world.Press();
  // After the window's 600 s it is closed again.
  world.clock.Advance(std::chrono::seconds(600));
  ExpectReply(PostJSON(world, "/local/api/owner/password", body),
              {403, ErrorBody("press_reset_button")});
  world.Press();
  // "short" has 5 characters, under the minimum of 8 that owner/state reports.
  ExpectReply(PostJSON(world, "/local/api/owner/password", R"({"newPassword":"short"})"),
              {400, ErrorBody("password_too_short")});
  const http::Response set = PostJSON(world, "/local/api/owner/password", body);
  ASSERT_EQ(set.status, 200);
  const std::string token = TokenOf(set);
  // A button-window set returns viaButton true and a fresh session token, and owner.json now holds
  // a "hash" field.
  EXPECT_EQ(set.body, R"({"ok":true,"viaButton":true,"token":")" + token + "\"}\n");
  EXPECT_TRUE(world.store->SessionOK(token));
  EXPECT_NE(testing::ReadFileOrDie(world.data.File("owner.json")).find("\"hash\""),
            std::string::npos);
}

TEST(AdminOwner, LoggedInOwnerChangesThePasswordWithoutTheButton) {
  AdminWorld world;
  const std::string session = world.OwnerSession();
  // The field name is written in capitals and is still accepted from a logged-in owner, as the
  // login with "another password" that follows confirms.
  const std::string body = R"({"NEWPASSWORD":"another password"})";
  ExpectReply(PostJSON(world, "/local/api/owner/password", body),
              {403, ErrorBody("press_reset_button")});
  const http::Response changed =
      PostJSON(world, "/local/api/owner/password", body, kLocal, session);
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, R"({"ok":true,"viaButton":false,"token":")" + TokenOf(changed) + "\"}\n");
  // The change ended the session it was made with; the reply's token carries on.
  EXPECT_FALSE(world.store->SessionOK(session));
  EXPECT_TRUE(world.store->SessionOK(TokenOf(changed)));
  ExpectReply(PostJSON(world, "/local/api/owner/login", R"({"password":"correct horse"})"),
              {401, ErrorBody("invalid_password")});
  EXPECT_EQ(PostJSON(world, "/local/api/owner/login", R"({"password":"another password"})").status,
            200);
}

TEST(AdminOwner, LogoutEndsTheSessionItCarries) {
  AdminWorld world;
  const std::string session = world.OwnerSession();
  const std::string other = *world.store->Login(kPassword);
  const std::string logout = "/local/api/owner/logout";
  const struct {
    std::string bearer;  // "-": no authorization header
    Reply want;
  } cases[] = {
      {"-", {401, ErrorBody("unauthorized")}},
      {kToken, {401, ErrorBody("unauthorized")}},
      {session.substr(1), {401, ErrorBody("unauthorized")}},
      {session, {200, "{\"ok\":true}\n"}},
      {session, {401, ErrorBody("unauthorized")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bearer);
    http::Request req = AdminWorld::Make("POST", logout);
    if (c.bearer != "-") req = AdminWorld::WithBearer(req, c.bearer);
    ExpectReply(world.Do(req), c.want);
  }
  ExpectReply(
      world.Do(AdminWorld::WithBearer(AdminWorld::Make("GET", "/local/api/health"), session)),
      {401, ErrorBody("unauthorized")});
  EXPECT_TRUE(world.store->SessionOK(other));
}

TEST(AdminOwner, FailedSaveIs500) {
  AdminWorld world;
  world.Press();
  // The store's save fails at the rename step, and the handler reports it as 500 save_failed.
  world.files.FailNext(testing::FileStep::kRename);
  ExpectReply(PostJSON(world, "/local/api/owner/password", R"({"newPassword":"correct horse"})"),
              {500, ErrorBody("save_failed")});
}

TEST(AdminOwner, BadBodiesAreValidationFailures) {
  const struct {
    std::string path;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"/local/api/owner/login", R"({"password":5})", "application/json"},
      {"/local/api/owner/login", R"({"password":)", "application/json"},
      {"/local/api/owner/login", R"({"password":"correct horse"})", "text/plain"},
      {"/local/api/owner/login", R"({"password":")" + std::string(17000, 'p') + "\"}",
       "application/json"},
      {"/local/api/owner/password", R"({"newPassword":null,"x":[)", "application/json"},
      {"/local/api/owner/password", R"({"newPassword":"correct horse"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    AdminWorld world;
    const std::string session = world.OwnerSession();
    const std::string before = testing::ReadFileOrDie(world.data.File("owner.json"));
    const LedgerMark ledger = world.Mark();
    http::Request req = AdminWorld::Make("POST", c.path, c.body);
    req.headers.Set("content-type", c.content_type);
    ExpectReply(world.Do(AdminWorld::WithBearer(req, session)),
                {400, ErrorBody("validation_failed")});
    EXPECT_EQ(testing::ReadFileOrDie(world.data.File("owner.json")), before);
    EXPECT_TRUE(world.Mark() == ledger);
    EXPECT_TRUE(world.store->SessionOK(session));
  }
}

TEST(AdminOwner, LoginThrottledPerAddressAndNeverForever) {
  AdminWorld world;
  world.OwnerSession();
  const std::string wrong = R"({"password":"wrong password"})";
  const std::string right = R"({"password":"correct horse"})";
  // The first 8 failures from one address each get 401; after that the address gets 429, whatever
  // the password.
  for (int i = 0; i < 8; ++i) {
    ExpectReply(PostJSON(world, "/local/api/owner/login", wrong),
                {401, ErrorBody("invalid_password")});
  }
  // However many more come, even with the right password.
  for (int i = 0; i < 200; ++i) {
    ExpectReply(PostJSON(world, "/local/api/owner/login", i % 2 ? right : wrong),
                {429, ErrorBody("rate_limited")});
  }
  // Another address, and password changes from this one, count apart.
  EXPECT_EQ(PostJSON(world, "/local/api/owner/login", right, "127.0.0.2").status, 200);
  ExpectReply(PostJSON(world, "/local/api/owner/password", R"({"newPassword":"x"})"),
              {400, ErrorBody("password_too_short")});

  // The failures happened at lim_now 1000 s. At 1900 s the address is still refused, and at 1901 s
  // it can log in again.
  world.lim_now += std::chrono::seconds(900);
  ExpectReply(PostJSON(world, "/local/api/owner/login", right), {429, ErrorBody("rate_limited")});
  world.lim_now += std::chrono::seconds(1);
  EXPECT_EQ(PostJSON(world, "/local/api/owner/login", right).status, 200);
}

// Posts that carry no password, as any page elsewhere can send them, never lock the owner out,
// and a login that succeeds wipes its address's failures.
TEST(AdminOwner, OnlyFailedPasswordChecksCount) {
  // Each step sends the same request times times and expects status every time. ASSERT_EQ stops
  // the case at the first mismatch.
  struct Step {
    std::string path;
    std::string body;
    std::string content_type;
    int times;
    int status;  // of each
  };
  const std::string login = "/local/api/owner/login";
  const std::string change = "/local/api/owner/password";
  const std::string json = "application/json";
  const std::string right = R"({"password":"correct horse"})";
  const std::string wrong = R"({"password":"wrong horse"})";
  const std::string fresh = R"({"newPassword":"fresh password"})";
  const struct {
    std::string name;
    bool password_set;
    bool press;
    std::vector<Step> steps;
  } cases[] = {
      {"plain text logins",
       true,
       false,
       {{login, right, "text/plain", 20, 400}, {login, right, json, 1, 200}}},
      {"unreadable logins",
       true,
       false,
       {{login, R"({"password":)", json, 20, 400}, {login, right, json, 1, 200}}},
      {"plain text first passwords",
       false,
       true,
       {{change, fresh, "text/plain", 20, 400}, {change, fresh, json, 1, 200}}},
      {"short passwords",
       false,
       true,
       {{change, R"({"newPassword":"short"})", json, 20, 400}, {change, fresh, json, 1, 200}}},
      {"success clears",
       true,
       false,
       {{login, wrong, json, 7, 401},
        {login, right, json, 1, 200},
        {login, wrong, json, 8, 401},
        {login, right, json, 1, 429}}},
      {"refused changes count",
       true,
       false,
       {{change, fresh, json, 8, 403}, {change, fresh, json, 1, 429}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdminWorld world;
    if (c.password_set) world.WritePasswordFile();
    if (c.press) world.Press();
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.times; ++i) {
        http::Request req = AdminWorld::Make("POST", step.path, step.body);
        req.headers.Set("content-type", step.content_type);
        ASSERT_EQ(world.Do(req).status, step.status) << step.body << " #" << i;
      }
    }
  }
}

TEST(AdminOwner, PasswordChangesThrottledUnderTheirOwnKey) {
  AdminWorld world;
  // Eight press_reset_button refusals fill the password-change limit, so the change is refused
  // with 429 even after a press, while login from the same address still gets its ordinary 401.
  for (int i = 0; i < 8; ++i) {
    ExpectReply(PostJSON(world, "/local/api/owner/password", R"({"newPassword":"correct horse"})"),
                {403, ErrorBody("press_reset_button")});
  }
  world.Press();
  ExpectReply(PostJSON(world, "/local/api/owner/password", R"({"newPassword":"correct horse"})"),
              {429, ErrorBody("rate_limited")});
  EXPECT_EQ(PostJSON(world, "/local/api/owner/login", R"({"password":"x"})").status, 401);
}

TEST(AdminOwner, ButtonResetLogsEveryoneOutButTheCaller) {
  AdminWorld world;
  const std::string old_session = world.OwnerSession();
  // Stamps the press one second after the old session was made.
  world.clock.Advance(std::chrono::seconds(1));
  world.Press();
  const http::Response reset =
      PostJSON(world, "/local/api/owner/password", R"({"newPassword":"new password"})");
  ASSERT_EQ(reset.status, 200);
  // Resetting through the button ends the earlier session, while the token in the reset's reply
  // authenticates.
  EXPECT_FALSE(world.store->SessionOK(old_session));
  ExpectReply(
      world.Do(AdminWorld::WithBearer(AdminWorld::Make("GET", "/local/api/health"), old_session)),
      {401, ErrorBody("unauthorized")});
  EXPECT_EQ(
      world.Do(AdminWorld::WithBearer(AdminWorld::Make("GET", "/local/api/health"), TokenOf(reset)))
          .status,
      200);
}

// AvoidsKeyDerivation is static and looks only at method and path. Only POST to the owner login
// and password routes returns false; a GET on the login path and the same path without the
// /local/api prefix return true.
TEST(AdminServer, OnlyKeyDerivationsShareTheOrdinaryWorkers) {
  const struct {
    std::string method;
    std::string path;
    bool avoids;
  } cases[] = {
      {"POST", "/local/api/owner/login", false},
      {"POST", "/local/api/owner/password", false},
      {"GET", "/local/api/owner/login", true},
      {"GET", "/local/api/owner/state", true},
      {"POST", "/local/api/adjustments", true},
      {"GET", "/healthz", true},
      {"POST", "/owner/login", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Admin::AvoidsKeyDerivation(AdminWorld::Make(c.method, c.path)), c.avoids) << c.path;
  }
}

}  // namespace
}  // namespace kavro::web
