// The owner's shop routes, reached through the admin handler as the daemon wires them.

#include "web/shop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "vouchers/redeem.h"
#include "web/admin.h"
#include "web/portal_fixture.h"

namespace kavro::web {
namespace {

constexpr char kToken[] = "0123456789abcdef";

class NoCoinBox final : public CoinBox {
 public:
  void OpenPairing(std::chrono::milliseconds) override {}
  std::string StatusJSON() override { return "{}"; }
  kavro::Status Unbind(const std::string&) override { return Ok(); }
};

// The admin handler with the shop over a real engine and voucher store in a temporary directory.
struct ShopWorld {
  // Maps the two fake client IPs to their MACs in the fake router and opens a real engine in the
  // temporary directory, driven by the fake clock; passing false leaves the store null, so the
  // shop answers its voucher routes with 404.
  explicit ShopWorld(bool with_vouchers = true) {
    router.macs = {{kIP, kMac}, {kIP2, kMac2}};
    auto e = engine::Engine::Open(
        {.dir = data.path(), .clock = &clock, .router = &router, .log = &Logger::Discard()});
    EXPECT_TRUE(e) << e.error().text();
    engine = std::move(*e);
    if (with_vouchers) OpenStore();
    // The cloud_managed callback reads `cloud` on each call, so a test can set w.cloud after
    // construction and the next request sees it.
    shop = std::make_unique<Shop>(Shop::Options{.engine = engine.get(),
                                                .vouchers = store.get(),
                                                .cloud_managed = [this] { return cloud; },
                                                .clock = &clock});
    // Adjustment is not exercised here, so its callback always fails with "no"; the shop is handed
    // to the admin so requests reach it as the daemon routes them.
    admin = std::make_unique<Admin>(Admin::Options{
        .token = kToken,
        .health = [] { return std::string("{}"); },
        .coin_box = &box,
        .on_adjust = [](const std::string&, int64_t, const std::string&,
                        const std::string&) -> Result<engine::GrantResult> { return Fail("no"); },
        .shop = shop.get(),
    });
  }
  // Opening from the same directory again reads back what the previous store saved, which the
  // voucher test uses to stand for a restart.
  void OpenStore() {
    store = vouchers::Store::Open({.dir = data.path(), .log = &Logger::Discard()});
  }

  // Builds the request as the admin would receive it; with authorized false no bearer token is
  // sent and the admin answers 401 before the shop is consulted.
  http::Response Do(std::string method, std::string path, std::string body = "",
                    bool authorized = true) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.target = req.path;
    req.remote = "127.0.0.1:40000";
    req.headers.Set("host", "127.0.0.1:8081");  // the admin answers only its own host
    if (authorized) req.headers.Set("authorization", std::string("Bearer ") + kToken);
    // The content type is set only when there is a body, so the empty-body cases reach the shop
    // without one.
    if (!body.empty()) req.headers.Set("content-type", "application/json");
    req.body = std::move(body);
    return admin->Handle(req);
  }
  // Grants credit through the engine at a price of 0; on failure the test records it and goes on
  // with an empty GrantResult.
  engine::GrantResult Grant(const std::string& key, const std::string& mac, int64_t seconds) {
    Result<engine::GrantResult> g = engine->GrantCredit("voucher", key, mac, seconds, 0, "test");
    EXPECT_TRUE(g);
    return g ? *g : engine::GrantResult{};
  }
  // Everything the engine and store have written to disk, so a test can search it for a voucher
  // code; the voucher file is read only once it exists.
  std::string Files() {
    std::string all = testing::ReadFileOrDie(data.File("journal.jsonl"));
    if (std::filesystem::exists(data.File("vouchers.json")))
      all += testing::ReadFileOrDie(data.File("vouchers.json"));
    return all;
  }
  // A snapshot of engine state and journal; comparing one taken before a request with one taken
  // after shows whether the request wrote anything.
  LedgerMark Mark() { return MarkOf(*engine, data.File("journal.jsonl")); }

  testing::TempDir data;
  testing::FakeClock clock;
  testing::FakeRouter router;
  NoCoinBox box;
  bool cloud = false;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<vouchers::Store> store;
  std::unique_ptr<Shop> shop;
  std::unique_ptr<Admin> admin;
};

// {"pricing": ..., "settings": ...}, cut from the configuration's own JSON form.
std::string ConfigBody(const DeviceConfig& cfg) {
  // Keeps everything from the "pricing" member to the end, closing brace included, and drops the
  // members encoded before it; if "pricing" were absent, find would give npos and substr would
  // throw std::out_of_range.
  const std::string full = EncodeConfig(cfg);
  return "{" + full.substr(full.find("\"pricing\""));
}

// A null managed_by omits the member, as in the PUT reply; the GET reply carries it.
std::string ConfigReplyOf(const DeviceConfig& cfg, const char* managed_by) {
  std::string out = "{\"config\":" + EncodeConfig(cfg);
  if (managed_by) out += std::string(",\"managedBy\":\"") + managed_by + "\"";
  return out + "}\n";
}

TEST(ShopConfig, OwnerSetsPricesAndSettings) {
  ShopWorld w;
  EXPECT_EQ(w.Do("GET", "/local/api/config", "", false).status, 401);
  const DeviceConfig start = w.engine->Config();
  http::Response got = w.Do("GET", "/local/api/config");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, ConfigReplyOf(start, "local"));

  DeviceConfig edit = start;
  edit.Pricing.Rates->push_back({.AmountCentavos = 5000, .Seconds = 86400, .Label = "1 day"});
  edit.Settings.CustomerPause = "off";
  edit.Settings.Portal.BusinessName = "Aling Nena WiFi";
  // Moving the clock on by an hour makes the new IssuedAt differ from the start, showing that the
  // PUT stamps the configuration with the shop's clock.
  w.clock.Advance(1h);
  http::Response put = w.Do("PUT", "/local/api/config", ConfigBody(edit));
  ASSERT_EQ(put.status, 200) << put.body;
  const DeviceConfig now = w.engine->Config();
  EXPECT_EQ(put.body, ConfigReplyOf(now, nullptr));
  // One accepted PUT brings both the configuration version and the pricing version to 2, with
  // "local" as the issuer.
  EXPECT_EQ(now.ConfigVersion, 2);
  EXPECT_EQ(now.Issuer, "local");
  EXPECT_EQ(now.IssuedAt, ISO(w.clock.Now()));
  EXPECT_EQ(now.Pricing.Version, 2);
  EXPECT_EQ(now.Pricing.Rates, edit.Pricing.Rates);
  EXPECT_EQ(now.Settings, edit.Settings);
  EXPECT_EQ(w.Do("GET", "/local/api/config").body, ConfigReplyOf(now, "local"));
}

TEST(ShopConfig, RefusalsChangeNothing) {
  // Builds a PUT body from the default configuration with one edit applied.
  const auto with = [](const std::function<void(DeviceConfig&)>& edit) {
    DeviceConfig cfg = DefaultConfig(SysTime());
    edit(cfg);
    return ConfigBody(cfg);
  };
  struct Case {
    const char* name;
    std::string body;
    bool cloud;
    int status;
    std::string code;
  } cases[] = {
      {"no body", "", false, 400, "validation_failed"},
      {"not JSON", "{\"pricing\":", false, 400, "validation_failed"},
      {"wrong type", R"({"pricing":[]})", false, 400, "validation_failed"},
      {"duplicate amount", with([](DeviceConfig& c) {
         // A rate of 100 centavos, whose amount the expected error shows the default rates already
         // hold.
         c.Pricing.Rates->push_back({100, 60, ""});
       }),
       false, 400, "duplicate rate amount"},
      {"coin window", with([](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 9; }), false, 400,
       "invalid coin settings"},
      {"no rates", R"({"settings":{}})", false, 400, "pricing needs 1..30 rates"},
      {"cloud credentials", with([](DeviceConfig&) {}), true, 409, "managed_by_cloud"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh world, so the mark taken before the request compares against
    // untouched state.
    ShopWorld w;
    w.cloud = c.cloud;
    const LedgerMark before = w.Mark();
    http::Response res = w.Do("PUT", "/local/api/config", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, ErrorBody(c.code)) << c.name;
    EXPECT_TRUE(w.Mark() == before) << c.name;
  }
  // With cloud credentials the GET still answers, marked as managed by the cloud.
  ShopWorld w;
  w.cloud = true;
  EXPECT_EQ(w.Do("GET", "/local/api/config").body, ConfigReplyOf(w.engine->Config(), "cloud"));
}

TEST(ShopSessions, ListsAndEndsSessions) {
  ShopWorld w;
  EXPECT_EQ(w.Do("GET", "/local/api/sessions").body, "{\"sessions\":[]}\n");
  // kMac2 is granted first; ten seconds later kMac is granted, then only kMac is paused, and the
  // clock does not move again, so both remaining times equal their credited seconds.
  auto first = w.Grant("voucher:a", kMac2, 600);
  w.clock.Advance(10s);
  auto second = w.Grant("voucher:b", kMac, 300);
  ASSERT_TRUE(w.engine->PauseSession(kMac));
  // The first session's start, ten seconds before now; the expected list puts kMac's later session
  // first.
  const std::string started = ISO(w.clock.Now() - 10s);
  EXPECT_EQ(w.Do("GET", "/local/api/sessions").body,
            R"({"sessions":[{"clientMac":"aa:bb:cc:dd:ee:01","sessionId":")" + second.SessionID +
                R"(","creditedSeconds":300,"remainingSeconds":300,"startedAt":")" +
                ISO(w.clock.Now()) +
                R"(","pausedByCustomer":true},{"clientMac":"aa:bb:cc:dd:ee:02","sessionId":")" +
                first.SessionID +
                R"(","creditedSeconds":600,"remainingSeconds":600,"startedAt":")" + started +
                R"(","pausedByCustomer":false}]})"
                "\n");

  // An upper-case, dash-separated MAC is accepted, and the given reason is written to the journal.
  http::Response ended = w.Do("POST", "/local/api/sessions/end",
                              R"({"clientMac":"AA-BB-CC-DD-EE-02","reason":"abusive"})");
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.body, R"({"sessionId":")" + first.SessionID + "\"}\n");
  const ledger::Session s = w.Mark().state.Sessions.at(first.SessionID);
  EXPECT_EQ(s.Status, "disconnected");
  // Ending a session also tells the router to disconnect that client.
  EXPECT_EQ(w.router.Disconnects().back(), kMac2);
  EXPECT_NE(w.Mark().journal.find(R"("reason":"abusive")"), std::string::npos);

  // Without a reason the journal records "ended_by_owner".
  ended = w.Do("POST", "/local/api/sessions/end", R"({"clientMac":"aa:bb:cc:dd:ee:01"})");
  EXPECT_EQ(ended.status, 200) << "a paused session ends too, with the owner's reason";
  EXPECT_NE(w.Mark().journal.find(R"("reason":"ended_by_owner")"), std::string::npos);

  // Each case reuses the same world; the session of kMac2 has already ended, so ending it again
  // gives 404, while a leading space, a MAC without separators, a reason of "expired", a
  // non-string MAC and an empty body are all refused with 400.
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"clientMac":"aa:bb:cc:dd:ee:02","reason":"again"})", 404, "no_session"},
      {R"({"clientMac":" aa:bb:cc:dd:ee:02"})", 400, "invalid MAC"},
      {R"({"clientMac":"aabbccddee02"})", 400, "invalid MAC"},
      {R"({"clientMac":"aa:bb:cc:dd:ee:02","reason":"expired"})", 400, "validation_failed"},
      {R"({"clientMac":7})", 400, "validation_failed"},
      {"", 400, "validation_failed"},
  };
  for (const Case& c : cases) {
    const LedgerMark before = w.Mark();
    http::Response res = w.Do("POST", "/local/api/sessions/end", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, ErrorBody(c.code)) << c.body;
    // A refusal must leave the engine state and journal exactly as they were.
    EXPECT_TRUE(w.Mark() == before) << c.body;
  }
}

// The members of a reply to POST /vouchers.
struct Made {
  std::string batch_id;
  std::vector<std::string> codes;
  std::string expires_at;
};
// Reads expiresAt only when it is a string, so a null expiry leaves expires_at empty; every other
// unknown member is skipped.
Made ParseMade(const std::string& body) {
  Made m;
  std::vector<std::string>* codes = &m.codes;
  json::Reader r(body);
  EXPECT_TRUE(r.BeginObject());
  std::string key;
  while (r.NextMember(key)) {
    if (key == "batchId") {
      EXPECT_TRUE(r.ReadString(m.batch_id));
    } else if (key == "expiresAt" && r.Peek() == json::Reader::Kind::kString) {
      EXPECT_TRUE(r.ReadString(m.expires_at));
    } else if (key == "codes") {
      EXPECT_TRUE(r.BeginArray());
      while (r.NextElement()) {
        codes->emplace_back();
        EXPECT_TRUE(r.ReadString(codes->back()));
      }
    } else {
      EXPECT_TRUE(r.Skip());
    }
  }
  EXPECT_TRUE(r.ok()) << body;
  return m;
}

TEST(ShopVouchers, MadeListedRedeemedAndRevoked) {
  ShopWorld w;
  EXPECT_EQ(w.Do("GET", "/local/api/vouchers").body, "{\"batches\":[]}\n");
  http::Response res = w.Do("POST", "/local/api/vouchers",
                            R"({"count":3,"seconds":3600,"priceCentavos":2000,"validDays":7})");
  ASSERT_EQ(res.status, 201) << res.body;
  const Made made = ParseMade(res.body);
  ASSERT_EQ(made.codes.size(), 3u);
  // validDays 7 sets the expiry exactly seven days after the clock's now.
  EXPECT_EQ(made.expires_at, ISO(w.clock.Now() + std::chrono::days(7)));
  for (const std::string& code : made.codes) {
    EXPECT_EQ(code.size(), 10u);
    // The store keeps only hashes, so no plain code may appear in the journal or the voucher file.
    EXPECT_EQ(w.Files().find(code), std::string::npos) << "never in the clear on flash";
  }

  // Redemption grants through the engine, so the batch's price becomes the transaction amount.
  vouchers::EngineGranter granter(*w.engine);
  vouchers::Redemption r = vouchers::Redeem(*w.store, granter, kMac, made.codes[0], w.clock.Now());
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Seconds, 3600);
  EXPECT_EQ(w.engine->LastTx(kMac)->AmountCentavos, 2000);
  EXPECT_EQ(vouchers::Redeem(*w.store, granter, kMac2, made.codes[0], w.clock.Now()).Error,
            vouchers::kVoucherUsed)
      << "once per router";

  // createdAt equals now because the clock never moved, and unused is 2 after one of three codes
  // was redeemed.
  const std::string listed = R"({"batches":[{"batchId":")" + made.batch_id + R"(","createdAt":")" +
                             ISO(w.clock.Now()) +
                             R"(","count":3,"unused":2,"seconds":3600,"priceCentavos":2000,)"
                             R"("expiresAt":")" +
                             made.expires_at + "\"}]}\n";
  EXPECT_EQ(w.Do("GET", "/local/api/vouchers").body, listed);
  w.OpenStore();  // as after a restart
  // A shop built with no cloud_managed callback, which counts as never managed; Handle is called
  // directly with route keys, without the admin's authorisation.
  w.shop = std::make_unique<Shop>(
      Shop::Options{.engine = w.engine.get(), .vouchers = w.store.get(), .clock = &w.clock});
  EXPECT_EQ(w.shop->Handle("GET /vouchers", {})->body, listed);

  EXPECT_EQ(w.shop->Handle("DELETE /vouchers/nope", {})->body, ErrorBody("not_found"));
  http::Response revoked = *w.shop->Handle("DELETE /vouchers/" + made.batch_id, {});
  EXPECT_EQ(revoked.status, 200);
  // Revoking counts only unused codes: 3 made minus 1 redeemed gives 2.
  EXPECT_EQ(revoked.body, "{\"revoked\":2}\n");
  EXPECT_EQ(vouchers::Redeem(*w.store, granter, kMac2, made.codes[1], w.clock.Now()).Error,
            vouchers::kInvalidVoucher);
  // After revocation the redeemed code still answers 200 for the phone that redeemed it.
  EXPECT_EQ(vouchers::Redeem(*w.store, granter, kMac, made.codes[0], w.clock.Now()).Status, 200)
      << "the redeemed code still answers its own phone";
  EXPECT_NE(w.shop->Handle("GET /vouchers", {})->body.find("\"unused\":0"), std::string::npos);
}

// Each 400 case breaks one limit of those the accepted cases reach: count from 1 to 200, seconds
// from 60 to 2592000, price from 0 to 1000000 centavos, and validDays from 0 to 365, or it sends a
// string count or no body.
TEST(ShopVouchers, BoundsOfABatch) {
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {R"({"count":1,"seconds":60,"priceCentavos":0,"validDays":0})", 201},
      {R"({"count":200,"seconds":2592000,"priceCentavos":1000000,"validDays":365})", 201},
      {R"({"count":0,"seconds":60})", 400},
      {R"({"count":201,"seconds":60})", 400},
      {R"({"count":1,"seconds":59})", 400},
      {R"({"count":1,"seconds":2592001})", 400},
      {R"({"count":1,"seconds":60,"priceCentavos":-1})", 400},
      {R"({"count":1,"seconds":60,"priceCentavos":1000001})", 400},
      {R"({"count":1,"seconds":60,"validDays":366})", 400},
      {R"({"count":1,"seconds":60,"validDays":-1})", 400},
      {R"({"count":"1","seconds":60})", 400},
      {"", 400},
  };
  for (const Case& c : cases) {
    ShopWorld w;
    http::Response res = w.Do("POST", "/local/api/vouchers", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(res.body, ErrorBody("validation_failed")) << c.body;
      // A refused batch leaves the store empty.
      EXPECT_EQ(w.store->Count(), 0) << c.body;
    } else {
      EXPECT_EQ(w.store->Count(), static_cast<int64_t>(ParseMade(res.body).codes.size())) << c.body;
    }
  }
  ShopWorld w;
  // validDays 0 gives a null expiry, which ParseMade leaves as an empty string.
  EXPECT_EQ(ParseMade(w.Do("POST", "/local/api/vouchers", cases[0].body).body).expires_at, "")
      << "no expiry is null";
  // Without a voucher store both voucher routes answer 404.
  ShopWorld bare(false);
  EXPECT_EQ(bare.Do("GET", "/local/api/vouchers").status, 404);
  EXPECT_EQ(bare.Do("POST", "/local/api/vouchers", cases[0].body).status, 404);
}

}  // namespace
}  // namespace kavro::web
