/*
 * Tests customer pause and resume through the engine fixture: each test grants a voucher session,
 * moves the fake clock with ticks, and checks the journal batches, the router's authorisations and
 * cuts, and the session view. The cases cover the full pause and resume path, every refusal code,
 * a pause surviving a restart from the journal or the snapshot, a top-up ending a pause, retried
 * cuts after router failures, and a pause whose journal write fails.
 */
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace kavro::engine {
namespace {

using testing::FileStep;

class PauseTest : public EngineTest {
 public:
  // One tick per second with both ends included, so 1s to 100s gives 100 ticks.
  void TickUntil(std::chrono::milliseconds from, std::chrono::milliseconds to) {
    for (auto t = from; t <= to; t += 1s) {
      At(t);
      engine_->Tick();
    }
  }
  SessionInfo View(const std::string& mac = kMac) {
    auto v = engine_->SessionView(mac);
    EXPECT_TRUE(v) << mac;
    return v ? *v : SessionInfo{};
  }
  void SetCustomerPause(const std::string& value) {
    DeviceConfig cfg = engine_->Config();
    cfg.Settings.CustomerPause = value;
    ASSERT_TRUE(engine_->SetLocalConfig(cfg.Pricing, cfg.Settings));
  }
  // Turns a status into "ok" or its error text, so table cases compare plain strings.
  static std::string Error(const Status& s) { return s ? "ok" : s.error().text(); }
};

TEST_F(PauseTest, PauseStopsTheTimeAndCutsTheClientUntilResumed) {
  GrantResult g = Grant("voucher:a", 600);
  TickUntil(1s, 100s);
  // Half a second past the last tick, which the pause must charge: 100 s ticked plus 500 ms gives
  // 100500 ms.
  At(100500ms);
  size_t batches = Batches().size();
  ASSERT_TRUE(engine_->PauseSession(kMac));
  auto added = BatchesSince(batches);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(NoEid(added[0]), (ledger::Batch{{.T = ledger::kSessionPause,
                                             .At = Stamp(),
                                             .Mac = kMac,
                                             .Session = g.SessionID,
                                             .ConsumedMs = 100500}}))
      << "the half second since the last tick is charged, and no event is queued";
  EXPECT_EQ(router_.Disconnects(), std::vector<std::string>{kMac});
  EXPECT_TRUE(View().PausedByCustomer);
  EXPECT_FALSE(View().RouterAuthorized);

  // Nothing charges a paused session or lets it through: ticks, retries, the upstream coming back.
  const size_t auths = router_.Auths().size();
  // Ticks across 300 more seconds; a charged paused session would show more than 100 s below.
  TickUntil(101s, 400s);
  engine_->RetryUnauthorized();
  engine_->SetUpstream(true);
  engine_->SetUpstream(false);
  EXPECT_EQ(router_.Auths().size(), auths);
  // The 100500 ms charged shows as 100 whole seconds.
  EXPECT_EQ(View().ConsumedSeconds, 100);
  std::vector<SessionInfo> all = engine_->ActiveSessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].PausedByCustomer);
  EXPECT_EQ(all[0].RemainingSeconds, 500);

  batches = Batches().size();
  ASSERT_TRUE(engine_->ResumeSession(kMac));
  added = BatchesSince(batches);
  ASSERT_GE(added.size(), 1u);
  EXPECT_EQ(NoEid(added[0]), (ledger::Batch{{.T = ledger::kSessionResume,
                                             .At = Stamp(),
                                             .Mac = kMac,
                                             .Session = g.SessionID,
                                             .ConsumedMs = 100500}}));
  ASSERT_EQ(router_.Auths().size(), auths + 1);
  EXPECT_EQ(router_.Auths().back().seconds, 500) << "499.5 s left, rounded up";
  EXPECT_FALSE(View().PausedByCustomer);
  TickUntil(401s, 410s);
  // Resumed at 400s, then ten ticks to 410s: 100.5 s plus 10 s shows as 110.
  EXPECT_EQ(View().ConsumedSeconds, 110);
}

TEST_F(PauseTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(PauseTest&)> setup;
    bool pause;  // else resume
    const char* want;
  } cases[] = {
      {"pause without a session", nullptr, true, kNoSession},
      {"resume without a session", nullptr, false, kNoSession},
      {"pause twice", [](PauseTest& t) { ASSERT_TRUE(t.engine_->PauseSession(kMac)); }, true,
       kAlreadyPaused},
      {"resume a running session", nullptr, false, kNotPaused},
      {"pause turned off", [](PauseTest& t) { t.SetCustomerPause("off"); }, true, kPauseDisabled},
      {"resume while turned off", [](PauseTest& t) { t.SetCustomerPause("off"); }, false,
       kPauseDisabled},
      {"other values allow it", [](PauseTest& t) { t.SetCustomerPause("no"); }, true, "ok"},
      {"paused before it was turned off",
       [](PauseTest& t) {
         ASSERT_TRUE(t.engine_->PauseSession(kMac));
         t.SetCustomerPause("off");
       },
       false, "ok"},
  };
  for (const Case& c : cases) {
    std::string key = std::string("voucher:") + c.name;
    // Cases expecting kNoSession grant nothing and ask for kMac2, which no case ever grants a
    // session to.
    const bool with_session = std::string_view(c.want) != kNoSession;
    const std::string mac = with_session ? kMac : kMac2;
    if (with_session) Grant(key, 600);
    if (c.setup) c.setup(*this);
    const size_t batches = Batches().size();
    Status got = c.pause ? engine_->PauseSession(mac) : engine_->ResumeSession(mac);
    EXPECT_EQ(Error(got), c.want) << c.name;
    // A refusal must leave the journal untouched.
    if (!got) {
      EXPECT_EQ(BatchesSince(batches).size(), 0u) << c.name;
    }
    // The next case starts from a session of its own, with pausing allowed.
    if (auto v = engine_->SessionView(kMac)) engine_->End(v->ID, "test_over");
    // Any value other than "off" allows pausing, so the empty value puts it back on.
    SetCustomerPause("");
  }
}

TEST_F(PauseTest, PauseOutlivesARestartWithAndWithoutASnapshot) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "from the snapshot" : "from the journal");
    // Each round takes its own voucher key, since the first round's session is ended before the
    // second.
    GrantResult g = Grant(compact ? "voucher:b" : "voucher:a", 600);
    TickUntil(1s, 30s);
    ASSERT_TRUE(engine_->PauseSession(kMac));
    if (compact) {
      ASSERT_TRUE(engine_->Compact(true));
    }
    CloseEngine();
    OpenEngine();
    const size_t auths = router_.Auths().size();
    // Recovery after reopening is where a running client would be let through again.
    engine_->Recover();
    EXPECT_EQ(router_.Auths().size(), auths) << "a paused client is not let through at start";
    TickUntil(31s, 60s);
    EXPECT_TRUE(View().PausedByCustomer);
    EXPECT_EQ(View().ConsumedSeconds, 30);
    EXPECT_EQ(Error(engine_->PauseSession(kMac)), kAlreadyPaused);
    ASSERT_TRUE(engine_->ResumeSession(kMac));
    ASSERT_EQ(router_.Auths().size(), auths + 1);
    // 600 s granted less 30 s used before the pause.
    EXPECT_EQ(router_.Auths().back().seconds, 570);
    engine_->End(g.SessionID, "test_over");
    // Puts the clock back to the start so the second round's ticks run over the same times.
    At(0s);
  }
}

TEST_F(PauseTest, NewCreditEndsThePause) {
  GrantResult g = Grant("voucher:a", 600);
  TickUntil(1s, 10s);
  ASSERT_TRUE(engine_->PauseSession(kMac));
  const size_t batches = Batches().size();
  GrantResult top_up = Grant("voucher:b", 300);
  EXPECT_EQ(top_up.SessionID, g.SessionID);
  auto added = BatchesSince(batches);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added[0][0].T, ledger::kSessionResume);
  EXPECT_EQ(added[0][0].ConsumedMs, 10000);
  EXPECT_FALSE(View().PausedByCustomer);
  // 600 + 300 granted less 10 s used gives 890.
  EXPECT_EQ(router_.Auths().back().seconds, 890);
  EXPECT_EQ(Ledger().Txs.at(top_up.TxID).Status, "credited");
}

TEST_F(PauseTest, FailedCutIsRetriedUntilTheClientResumes) {
  Grant("voucher:a", 600);
  // The pause's own cut and the retry at the 1s tick fail; the retry at 2s succeeds, making three
  // calls.
  router_.FailDisconnect(2);
  ASSERT_TRUE(engine_->PauseSession(kMac));
  TickUntil(1s, 2s);
  EXPECT_EQ(router_.Disconnects().size(), 3u);
  TickUntil(3s, 4s);
  EXPECT_EQ(router_.Disconnects().size(), 3u) << "done once the router succeeded";

  // With cuts failing again, the pause between the two resumes leaves a cut to retry, which the
  // later resume must make void.
  router_.FailDisconnect(-1);
  ASSERT_TRUE(engine_->ResumeSession(kMac));
  ASSERT_TRUE(engine_->PauseSession(kMac));
  ASSERT_TRUE(engine_->ResumeSession(kMac));
  const size_t cuts = router_.Disconnects().size();
  TickUntil(5s, 6s);
  EXPECT_EQ(router_.Disconnects().size(), cuts) << "a resumed client is not cut again";
}

TEST_F(PauseTest, PauseThatCannotBeWrittenChangesNothing) {
  Grant("voucher:a", 600);
  // The journal write fails before the session is marked held, so the router is never asked to cut
  // and ticks keep charging: 5 s after 5 ticks.
  files_.FailNext(FileStep::kWrite);
  EXPECT_FALSE(engine_->PauseSession(kMac));
  EXPECT_FALSE(View().PausedByCustomer);
  EXPECT_TRUE(router_.Disconnects().empty());
  TickUntil(1s, 5s);
  EXPECT_EQ(View().ConsumedSeconds, 5);
}

}  // namespace
}  // namespace kavro::engine
