// The customer's pause and resume routes.

#include <gtest/gtest.h>

#include <string>

#include "web/portal_fixture.h"

namespace kavro::web {
namespace {

TEST(PortalPause, PausesAndResumesTheDevicesOwnSession) {
  World world;
  ASSERT_TRUE(world.engine->GrantCredit("voucher", "voucher:h", kMac, 600, 0, "voucher"));
  world.clock.Advance(50s);  // within the most one tick charges
  // The tick charges the 50 s that passed, so the session holds 600 - 50 = 550 seconds before the
  // pause, the figure both replies below must show.
  world.engine->Tick();

  // The pause reply must equal a fresh status read for the same device, so the route returns the
  // document as it stands after the engine changed the session.
  http::Response paused = world.Post("/api/portal/session/pause");
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(paused.body, world.StatusBody()) << "the status, built after the pause";
  EXPECT_NE(paused.body.find(R"("pausedByCustomer":true,"remainingSeconds":550,)"),
            std::string::npos)
      << paused.body;
  // Pausing drops the device from the router, once and only for kMac.
  EXPECT_EQ(world.router.Disconnects(), std::vector<std::string>{kMac});

  // An hour passes and a tick runs while the session is paused; the resume reply still shows 550
  // seconds, so a paused session is not charged.
  world.clock.Advance(1h);
  world.engine->Tick();
  // Authorisations are counted before the resume, so the checks below see exactly one new one,
  // carrying the 550 seconds left.
  const size_t auths = world.router.Auths().size();
  http::Response resumed = world.Post("/api/portal/session/resume");
  EXPECT_EQ(resumed.status, 200);
  EXPECT_NE(resumed.body.find(R"("pausedByCustomer":false,"remainingSeconds":550,)"),
            std::string::npos)
      << resumed.body;
  ASSERT_EQ(world.router.Auths().size(), auths + 1);
  EXPECT_EQ(world.router.Auths().back().seconds, 550);
}

// Each refusal runs in a fresh World; the route must answer with the engine's error code mapped to
// its status and leave the ledger as it was.
TEST(PortalPause, Refusals) {
  struct Case {
    const char* name;
    std::function<void(World&)> scene;
    std::string path;
    std::string ip;
    int status;
    std::string code;
  };
  // Every scene starts from a 600-second voucher session on kMac, so refusals for kIP2 and
  // kStrangerIP come from the address, not from an empty engine.
  const auto session = [](World& w) {
    ASSERT_TRUE(w.engine->GrantCredit("voucher", "voucher:h", kMac, 600, 0, "voucher"));
  };
  // The pause setting is turned off after the session exists, so pause and resume must both be
  // refused with 403 pause_disabled rather than 404 or 409.
  const auto turned_off = [&](World& w) {
    session(w);
    DeviceConfig cfg = w.engine->Config();
    cfg.Settings.CustomerPause = "off";
    ASSERT_TRUE(w.engine->SetLocalConfig(cfg.Pricing, cfg.Settings));
  };
  // kStrangerIP resolves to no MAC, so HoldSession refuses before asking the engine; kIP2 resolves
  // but holds no session, so the engine itself reports no_session.
  const Case cases[] = {
      {"unknown device", session, "/api/portal/session/pause", kStrangerIP, 404, "no_session"},
      {"no session", session, "/api/portal/session/pause", kIP2, 404, "no_session"},
      {"resume without a session", session, "/api/portal/session/resume", kIP2, 404, "no_session"},
      {"pause twice",
       [&](World& w) {
         session(w);
         ASSERT_TRUE(w.engine->PauseSession(kMac));
       },
       "/api/portal/session/pause", kIP, 409, "already_paused"},
      {"resume running", session, "/api/portal/session/resume", kIP, 409, "not_paused"},
      {"pause turned off", turned_off, "/api/portal/session/pause", kIP, 403, "pause_disabled"},
      {"resume turned off", turned_off, "/api/portal/session/resume", kIP, 403, "pause_disabled"},
  };
  for (const Case& c : cases) {
    World world;
    c.scene(world);
    // The mark is taken after the scene, so only the refused request itself is checked for ledger
    // changes.
    const LedgerMark before = world.Mark();
    http::Response res = world.Post(c.path, c.ip);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, ErrorBody(c.code)) << c.name;
    EXPECT_TRUE(world.Mark() == before) << c.name;
  }

  // Guarded like every portal POST: the header first, then the budget of the address.
  World world;
  // The POST without the portal header is refused with missing_portal_header, and the session
  // stays running.
  session(world);
  http::Request bare = World::MakeRequest("POST", "/api/portal/session/pause", kIP);
  EXPECT_EQ(world.Do(bare).body, ErrorBody("missing_portal_header"));
  EXPECT_FALSE(world.engine->SessionView(kMac)->PausedByCustomer);
  http::Response last;
  // The refused bare POST also spends the address's budget of 20, so from the 21st POST on every
  // reply is 429; the last of these 25 resumes is the 26th POST.
  for (int i = 0; i < 25; ++i) last = world.Post("/api/portal/session/resume");
  EXPECT_EQ(last.status, 429);
}

}  // namespace
}  // namespace kavro::web
