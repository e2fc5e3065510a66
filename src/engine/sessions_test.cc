/*
 * Tests how the engine grants credit, charges time and deals with the router. A grant writes the
 * session, transaction and credit records, then asks the fake router to authorise the MAC. Tick
 * charges at most a minute of elapsed time, ends sessions that have used up their credit and
 * retries failed disconnections. RetryUnauthorized, SetUpstream, ClientsHeld and ClientsForgotten
 * bring sessions back after refusals, outages or a router that forgot its clients. Each test
 * drives a fake clock, router and file layer, then checks the journal batches and the ledger.
 * Several tests use the during_authorize or during_disconnect hooks to act while Engine has
 * released its lock around a router call.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/engine_fixture.h"

namespace kavro::engine {
namespace {

using testing::FileStep;

class SessionsTest : public EngineTest {
 public:
  // Ticks once a second from `from` to `to` seconds, both included.
  void TickEverySecond(int from, int to) {
    // Ticking each whole second makes ChargeLocked charge 1000 ms per tick once authorised, well
    // under the 60 s cap per tick.
    for (int s = from; s <= to; ++s) {
      At(std::chrono::seconds(s));
      engine_->Tick();
    }
  }
  // Returns -1 and records a failure when the MAC has no session view, so a missing session fails
  // the test instead of reading as zero.
  int64_t Consumed(const std::string& mac = kMac) {
    auto v = engine_->SessionView(mac);
    EXPECT_TRUE(v) << mac;
    return v ? v->ConsumedSeconds : -1;
  }
  int64_t Remaining(const std::string& mac = kMac) {
    auto v = engine_->SessionView(mac);
    EXPECT_TRUE(v) << mac;
    return v ? v->RemainingSeconds : -1;
  }
};

TEST_F(SessionsTest, SessionEndsAtTheTickThatUsesUpItsTime) {
  GrantResult g = Grant("voucher:a", 60);
  ASSERT_EQ(router_.Auths().size(), 1u);
  EXPECT_EQ(router_.Auths()[0].seconds, 60);
  // The grant was authorised at time 0, so each tick adds 1000 ms and RemainingSec is 60 minus the
  // elapsed seconds.
  for (int s = 1; s <= 59; ++s) {
    At(std::chrono::seconds(s));
    engine_->Tick();
    ASSERT_EQ(Remaining(), 60 - s);
  }
  EXPECT_TRUE(router_.Disconnects().empty());

  // At 60 s the consumption reaches credited × 1000 = 60000, so RemainingSec is 0 and Tick passes
  // the session to End.
  At(60s);
  const size_t before = Batches().size();
  const int64_t seq = Ledger().LastOSeq;
  engine_->Tick();
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  // The credit's transaction was marked credited when it was authorised, so it is no longer
  // uncredited and the end batch holds only the session_end record.
  EXPECT_EQ(NoEid(added[0]), (ledger::Batch{{.T = ledger::kSessionEnd,
                                             .At = Stamp(),
                                             .OSeq = seq + 1,
                                             .Status = "expired",
                                             .Session = g.SessionID,
                                             .Reason = "expired",
                                             .ConsumedMs = 60000}}));
  EXPECT_EQ(router_.Disconnects(), std::vector<std::string>{kMac});
  EXPECT_FALSE(engine_->SessionView(kMac));
  EXPECT_EQ(engine_->ActiveCount(), 0);
  EXPECT_EQ(Ledger().Sessions.at(g.SessionID).Status, "expired");

  // The next credit starts a new session.
  const size_t before_next = Batches().size();
  // End removed the MAC from ActiveByMac, so CreditRecordsLocked creates a new session id and puts
  // session_start first in the batch.
  GrantResult next = Grant("voucher:b", 30);
  EXPECT_NE(next.SessionID, g.SessionID);
  auto next_batches = BatchesSince(before_next);
  ASSERT_FALSE(next_batches.empty());
  EXPECT_EQ(next_batches[0][0].T, ledger::kSessionStart);
}

TEST_F(SessionsTest, OneTickChargesAtMostAMinuteAndNeverNegativeTime) {
  Grant("voucher:a", 600);
  // 90 s have passed since the authorisation, but the charge is clamped to kMaxChargeMs, so 60 s
  // are used and 540 are left.
  At(90s);
  engine_->Tick();
  EXPECT_EQ(Consumed(), 60);
  EXPECT_EQ(Remaining(), 540);

  // The negative elapsed time is clamped to 0, yet last is moved to 80 s, so the tick at 81 s
  // charges exactly one second.
  At(80s);  // the clock stepped back
  engine_->Tick();
  EXPECT_EQ(Consumed(), 60);
  At(81s);
  engine_->Tick();
  EXPECT_EQ(Consumed(), 61);
}

TEST_F(SessionsTest, TimeBeforeTheRouterLetsTheClientThroughIsFree) {
  router_.FailAuthorize();
  // The refused authorisation leaves the live entry unauthorised, and ChargeLocked then only
  // advances last without charging.
  GrantResult g = Grant("voucher:a", 60);
  EXPECT_FALSE(engine_->SessionView(kMac)->RouterAuthorized);
  TickEverySecond(1, 30);
  EXPECT_EQ(Consumed(), 0);

  // Authorize sets last to 30.9 s, so the tick at 31 s charges 100 ms and nine more ticks bring
  // consumption to 9100 ms. RemainingSec rounds 50.9 s up to 51.
  At(30900ms);  // between two ticks
  engine_->RetryUnauthorized();
  auto auths = router_.Auths();
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[1].seconds, 60) << "the whole credit is granted at the late authorisation";
  EXPECT_TRUE(engine_->SessionView(kMac)->RouterAuthorized);
  TickEverySecond(31, 40);
  EXPECT_EQ(Consumed(), 9) << "9.1 s since the authorisation";
  EXPECT_EQ(Remaining(), 51);
  EXPECT_EQ(Ledger().Txs.at(g.TxID).Status, "credited");
}

TEST_F(SessionsTest, RemainingSecondsRoundUp) {
  Grant("voucher:a", 60);
  // 59001 ms used leaves 999 ms, which RemainingSec rounds up to 1 second.
  At(59001ms);
  engine_->Tick();
  EXPECT_EQ(Remaining(), 1) << "999 ms left";
  EXPECT_EQ(Consumed(), 59);
  At(59999ms);
  engine_->Tick();
  EXPECT_EQ(Remaining(), 1) << "1 ms left";
  // At exactly 60000 ms RemainingSec is 0, so this tick ends the session.
  At(60000ms);
  engine_->Tick();
  EXPECT_FALSE(engine_->SessionView(kMac)) << "nothing left: ended";
}

struct OutageCase {
  const char* name;
  const char* policy;  // empty: none configured
  bool pauses;
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class OutageTest : public SessionsTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(OutageTest, PolicyDecidesWhetherTimeRunsDuringAnOutage) {
  const OutageCase& c = GetParam();
  // An empty policy string skips ApplyConfig and leaves the configured default in place.
  if (*c.policy) {
    std::string policy = c.policy;
    ASSERT_TRUE(*engine_->ApplyConfig(
        ConfigJson(2, [&](DeviceConfig& cfg) { cfg.Settings.OutagePolicy = policy; })));
  }
  Grant("voucher:a", 600);
  Grant("voucher:b", 600, kMac2);
  router_.FailAuthorize();
  // This MAC's authorisation fails, so it is not among the authorised sessions that SetUpstream
  // counts. That is why the expected count is 2.
  Grant("voucher:c", 600, "aa:bb:cc:dd:ee:03");  // not let through: not counted
  TickEverySecond(1, 10);
  const size_t auths_before = router_.Auths().size();

  // SetUpstream returns the number of authorised sessions whether or not it pauses. Any outage
  // policy other than the exact text "continue" pauses, including "Continue!".
  EXPECT_EQ(engine_->SetUpstream(true), 2);
  EXPECT_EQ(engine_->Paused(), c.pauses);
  // paused_ does not change on the second call, so nothing is logged and no one is authorised
  // again.
  EXPECT_EQ(engine_->SetUpstream(true), 2) << "the same verdict again";
  TickEverySecond(11, 40);
  EXPECT_EQ(engine_->SessionView(kMac)->Paused, c.pauses);
  // While paused, ChargeLocked returns early but still moves last forward, so the 30 outage
  // seconds are never charged later.
  EXPECT_EQ(Consumed(), c.pauses ? 10 : 40);
  EXPECT_EQ(router_.Auths().size(), auths_before) << "pausing does not call the router";

  // Only a change from paused to running authorises the sessions again, each with 600 − 10 = 590
  // s. Under "continue" paused_ never changes, so there are no router calls and no log lines.
  EXPECT_EQ(engine_->SetUpstream(false), 2);
  EXPECT_FALSE(engine_->Paused());
  auto auths = router_.Auths();
  if (c.pauses) {
    ASSERT_EQ(auths.size(), auths_before + 2);
    for (size_t i = auths_before; i < auths.size(); ++i) {
      EXPECT_EQ(auths[i].seconds, 590) << auths[i].mac << ": the time left before the outage";
    }
    auto logged = Logged("session.outage_policy");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find(
                  R"("level":"INFO","msg":"session.outage_policy","paused":true,"sessions":2})"),
              std::string::npos)
        << logged[0];
    EXPECT_NE(logged[1].find(R"("paused":false,"sessions":2})"), std::string::npos) << logged[1];
  } else {
    EXPECT_EQ(auths.size(), auths_before);
    EXPECT_TRUE(Logged("session.outage_policy").empty());
  }
  // The pausing ticks kept last at 40 s, so the tick at 41 s charges one second. Ten ticks give 20
  // or 50.
  TickEverySecond(41, 50);
  EXPECT_EQ(Consumed(), c.pauses ? 20 : 50);
  EXPECT_FALSE(engine_->SessionView(kMac)->Paused);
}

INSTANTIATE_TEST_SUITE_P(Sessions, OutageTest,
                         ::testing::Values(OutageCase{"no_policy", "", true},
                                           OutageCase{"pause", "pause", true},
                                           OutageCase{"unknown_text", "Continue!", true},
                                           OutageCase{"continue", "continue", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A key found in TxByKey returns the earlier transaction and session unchanged. The other MAC,
// kind and seconds are ignored, and nothing is written or authorised.
TEST_F(SessionsTest, GrantIsIdempotentByKey) {
  GrantResult first = Grant("cloud:k1", 600);
  const size_t before = Batches().size();
  const size_t auths = router_.Auths().size();
  Result<GrantResult> again = engine_->GrantCredit("adjustment", "cloud:k1", kMac2, 60, 0, "");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->TxID, first.TxID);
  EXPECT_EQ(again->SessionID, first.SessionID);
  EXPECT_FALSE(first.Duplicate);
  EXPECT_EQ(BatchesSince(before).size(), 0u);
  EXPECT_EQ(router_.Auths().size(), auths);
  EXPECT_FALSE(engine_->SessionView(kMac2));
}

// Seconds and centavos differ, so a swap of the two anywhere on the way to the journal shows.
TEST_F(SessionsTest, GrantWritesSessionTransactionAndCreditInOneBatch) {
  const size_t before = Batches().size();
  const int64_t seq = Ledger().LastOSeq;
  Result<GrantResult> g =
      engine_->GrantCredit("adjustment", "local-adj:r1", kMac, 1200, 300, "goodwill");
  ASSERT_TRUE(g);
  auto added = BatchesSince(before);
  // The grant writes one batch and Authorize writes a second one that holds the credited status.
  // OSeq numbers run on from the last one without gaps.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(NoEid(added[0]), (ledger::Batch{{.T = ledger::kSessionStart,
                                             .At = Stamp(),
                                             .OSeq = seq + 1,
                                             .Mac = kMac,
                                             .Session = g->SessionID},
                                            {.T = ledger::kTx,
                                             .At = Stamp(),
                                             .OSeq = seq + 2,
                                             .ID = g->TxID,
                                             .Mac = kMac,
                                             .Kind = "adjustment",
                                             .Key = "local-adj:r1",
                                             .Amount = 300,
                                             .Seconds = 1200,
                                             .Session = g->SessionID,
                                             .Reason = "goodwill"},
                                            {.T = ledger::kSessionCredit,
                                             .At = Stamp(),
                                             .OSeq = seq + 3,
                                             .Seconds = 1200,
                                             .Session = g->SessionID,
                                             .Tx = g->TxID}}));
  EXPECT_EQ(NoEid(added[1]), (ledger::Batch{{.T = ledger::kTxStatus,
                                             .At = Stamp(),
                                             .OSeq = seq + 4,
                                             .ID = g->TxID,
                                             .Status = "credited"}}));
}

// TRY returns the write error before RefreshLocked and Authorize run, so there is no live session,
// router call or key entry.
TEST_F(SessionsTest, GrantThatCannotBeWrittenChangesNothing) {
  files_.FailNext(FileStep::kWrite);
  Result<GrantResult> g = engine_->GrantCredit("voucher", "voucher:a", kMac, 60, 0, "voucher");
  ASSERT_FALSE(g);
  EXPECT_TRUE(router_.Auths().empty());
  EXPECT_FALSE(engine_->SessionView(kMac));
  EXPECT_EQ(engine_->TxMac("voucher:a"), "");
  EXPECT_EQ(engine_->ActiveCount(), 0);
  EXPECT_FALSE(Grant("voucher:a", 60).Duplicate) << "the key is still free";
}

TEST_F(SessionsTest, TopUpAddsToTheRunningSession) {
  GrantResult first = Grant("voucher:a", 600);
  TickEverySecond(1, 100);
  const size_t before = Batches().size();
  // The MAC already has an active session, so no session_start is written. Authorize sends 900
  // credited − 100 used = 800 s.
  GrantResult second = Grant("voucher:b", 300);
  EXPECT_EQ(second.SessionID, first.SessionID);
  auto added = BatchesSince(before);
  ASSERT_GE(added.size(), 1u);
  ASSERT_EQ(added[0].size(), 2u) << "no new session_start";
  EXPECT_EQ(added[0][0].T, ledger::kTx);
  EXPECT_EQ(added[0][1].T, ledger::kSessionCredit);
  EXPECT_EQ(router_.Auths().back().seconds, 800);
  auto view = engine_->SessionView(kMac);
  EXPECT_EQ(view->CreditedSeconds, 900);
  EXPECT_EQ(view->ConsumedSeconds, 100) << "the top-up keeps the time used";
  EXPECT_EQ(engine_->ActiveCount(), 1);
  TickEverySecond(101, 110);
  EXPECT_EQ(Consumed(), 110) << "time keeps running";
}

TEST_F(SessionsTest, FailedTopUpKeepsTheSessionRunningAndIsRetried) {
  Grant("voucher:a", 600);
  TickEverySecond(1, 10);
  router_.FailAuthorize();
  // The refused top-up is marked authorization_failed, but the live entry stays authorised from
  // the first grant, so time keeps being charged.
  GrantResult second = Grant("voucher:b", 300);
  EXPECT_EQ(Ledger().Txs.at(second.TxID).Status, "authorization_failed");
  EXPECT_TRUE(engine_->SessionView(kMac)->RouterAuthorized);
  TickEverySecond(11, 20);
  EXPECT_EQ(Consumed(), 20);

  // The session still has an uncredited transaction, so RetryUnauthorized authorises it again with
  // 900 − 20 = 880 s. That writes the credited status and leaves nothing more to retry.
  engine_->RetryUnauthorized();
  EXPECT_EQ(router_.Auths().back().seconds, 880);
  EXPECT_EQ(Ledger().Txs.at(second.TxID).Status, "credited");
  const size_t auths = router_.Auths().size();
  engine_->RetryUnauthorized();
  EXPECT_EQ(router_.Auths().size(), auths) << "nothing left to retry";
}

// The captive portal forgot its clients somewhere between the last time it was seen holding them
// (at 30 s) and the moment that is noticed (at 50 s): the phones get back the time charged since,
// are granted their remaining time again, and a phone the router refuses stands still until the
// retry gets it through.
TEST_F(SessionsTest, ForgottenClientsGetTheirTimeBackAndAreGrantedAgain) {
  Grant("voucher:a", 600);
  Grant("voucher:b", 300, kMac2);
  TickEverySecond(1, 30);
  // ClientsHeld sets held_ms to the 30000 ms each authorised session has used so far.
  engine_->ClientsHeld();
  TickEverySecond(31, 50);
  ASSERT_EQ(Consumed(), 50);

  router_.FailAuthorize();  // the first of the two grants again
  const size_t auths = router_.Auths().size();
  // ClientsForgotten rolls consumption back to held_ms, marks every entry unauthorised and
  // regrants 600 − 30 and 300 − 30. Only one regrant gets through, so the result is 1.
  EXPECT_EQ(engine_->ClientsForgotten(), 1);
  // Live sessions are visited in session-id order, so the test reads which MAC was refused from
  // the order of the router calls.
  const std::vector<testing::FakeRouter::AuthCall> all = router_.Auths();
  const std::vector<testing::FakeRouter::AuthCall> again(
      all.begin() + static_cast<std::ptrdiff_t>(auths), all.end());
  ASSERT_EQ(again.size(), 2u);
  std::map<std::string, int64_t> granted{{again[0].mac, again[0].seconds},
                                         {again[1].mac, again[1].seconds}};
  EXPECT_EQ(granted, (std::map<std::string, int64_t>{{kMac, 570}, {kMac2, 270}}));
  const std::string refused = again[0].mac;
  const std::string through = again[1].mac;
  EXPECT_FALSE(engine_->SessionView(refused)->RouterAuthorized);

  // The regranted phone runs from 30 to 40 s. The refused one stays at 30 until the retry at 60 s,
  // after which five ticks bring it to 35.
  TickEverySecond(51, 60);
  EXPECT_EQ(Consumed(through), 40) << "running again from the regrant";
  EXPECT_EQ(Consumed(refused), 30) << "stands still while the router refuses it";
  engine_->RetryUnauthorized();
  EXPECT_TRUE(engine_->SessionView(refused)->RouterAuthorized);
  TickEverySecond(61, 65);
  EXPECT_EQ(Consumed(refused), 35);

  // Only the time since the router was last seen holding them comes back.
  engine_->ClientsHeld();
  // Authorize set the refused phone's held_ms to 30000, and ClientsHeld at 65 s raised both: 45 s
  // for one phone and 35 s for the other. Five more ticks are rolled back to these values, and
  // both regrants succeed.
  TickEverySecond(66, 70);
  const size_t before = router_.Auths().size();
  EXPECT_EQ(engine_->ClientsForgotten(), 2);
  EXPECT_EQ(router_.Auths().size(), before + 2);
  EXPECT_EQ(Consumed(through), 45);
  EXPECT_EQ(Consumed(refused), 35);
}

// A second grant arrives while the router is still busy with the first: both transactions are
// pending when the router's refusal comes back.
TEST_F(SessionsTest, RouterFailureMarksEveryPendingTransactionWithTheSameError) {
  // The error is 413 ASCII bytes, so CutText keeps exactly the first 300.
  const std::string error = "ndsctl auth: " + std::string(400, 'x');
  router_.authorize_error = error;
  router_.FailAuthorize(-1);
  GrantResult second;
  // The hook runs inside the router call while the engine lock is free. It clears itself first so
  // that the nested grant's own Authorize does not run it again.
  router_.during_authorize = [&] {
    router_.during_authorize = nullptr;
    second = Grant("voucher:b", 300);
  };
  const size_t before = Batches().size();
  // The nested top-up's Authorize fails first and marks both uncredited transactions of the shared
  // session in one batch. The outer failure then finds both already failed and writes nothing, but
  // it still logs a warning.
  GrantResult first = Grant("voucher:a", 600);
  ASSERT_FALSE(second.TxID.empty());

  std::vector<ledger::Batch> added = BatchesSince(before);
  ASSERT_EQ(added.size(), 3u) << "grant, grant, one status batch";
  ASSERT_EQ(added[2].size(), 2u);
  const std::string cut = error.substr(0, 300);
  for (const ledger::Record& r : added[2]) {
    EXPECT_EQ(r.T, ledger::kTxStatus);
    EXPECT_EQ(r.Status, "authorization_failed");
    EXPECT_EQ(r.Err, cut);
  }
  ledger::State st = Ledger();
  EXPECT_EQ(st.Txs.at(first.TxID).Err, cut);
  EXPECT_EQ(st.Txs.at(second.TxID).Err, cut);
  EXPECT_EQ(st.Txs.at(first.TxID).Status, "authorization_failed");
  EXPECT_TRUE(engine_->PendingCredit(kMac));
  EXPECT_FALSE(engine_->SessionView(kMac)->RouterAuthorized);
  EXPECT_EQ(Logged("session.authorize_failed").size(), 2u);

  // A later failure keeps the first error and writes nothing.
  router_.authorize_error = "ndsctl auth: timeout";
  const size_t before_retry = Batches().size();
  // Transactions already marked authorization_failed are skipped, so the empty batch is not
  // written and the first error stays.
  engine_->RetryUnauthorized();
  EXPECT_EQ(BatchesSince(before_retry).size(), 0u);
  EXPECT_EQ(Ledger().Txs.at(first.TxID).Err, cut);

  router_.Heal();
  At(15s);
  // The session was never authorised, so nothing was charged: the router gets 600 + 300 s, and
  // both credited statuses go in one batch.
  engine_->RetryUnauthorized();
  EXPECT_EQ(router_.Auths().back().seconds, 900);
  added = BatchesSince(before_retry);
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(added[0].size(), 2u);
  st = Ledger();
  for (const std::string& id : {first.TxID, second.TxID}) {
    EXPECT_EQ(st.Txs.at(id).Status, "credited");
    EXPECT_EQ(st.Txs.at(id).Err, "") << "credit clears the error";
  }
  EXPECT_FALSE(engine_->PendingCredit(kMac));
  EXPECT_TRUE(engine_->SessionView(kMac)->RouterAuthorized);
}

TEST_F(SessionsTest, RouterErrorIsCutWithoutSplittingACharacter) {
  // 1 + 2 × 200 bytes: the 300th byte is the first half of a two-byte character.
  std::string error = "x";
  // Each "\xc3\xa9" is a two-byte character. After 1 + 149 × 2 = 299 bytes, the next character
  // would end at 301, past the 300-byte cap, so CutText stops at 299.
  for (int i = 0; i < 200; ++i) error += "\xc3\xa9";
  router_.authorize_error = error;
  router_.FailAuthorize();
  GrantResult g = Grant("voucher:a", 60);
  const std::string err = Ledger().Txs.at(g.TxID).Err;
  EXPECT_EQ(err, error.substr(0, 299));

  // What a restart reads back is what the running engine holds.
  CloseEngine();
  OpenEngine();
  EXPECT_EQ(Ledger().Txs.at(g.TxID).Err, err);
}

TEST_F(SessionsTest, StatusThatCannotBeWrittenLeavesTheTransactionPending) {
  // The write armed here is the credited status that Authorize writes after the router's success.
  // WriteOrLogLocked logs the failure and leaves the transaction uncredited.
  router_.during_authorize = [&] {
    router_.during_authorize = nullptr;
    files_.FailNext(FileStep::kWrite);  // the "credited" status that follows the router's answer
  };
  GrantResult g = Grant("voucher:a", 600);
  EXPECT_EQ(Ledger().Txs.at(g.TxID).Status, "pending_credit");
  EXPECT_TRUE(engine_->PendingCredit(kMac));
  EXPECT_TRUE(engine_->SessionView(kMac)->RouterAuthorized) << "the client is through";
  TickEverySecond(1, 5);
  EXPECT_EQ(Consumed(), 5);

  // The uncredited transaction puts its session on the retry list even though it is authorised, so
  // the router gets 600 − 5 = 595 s.
  engine_->RetryUnauthorized();
  EXPECT_EQ(router_.Auths().back().seconds, 595);
  EXPECT_EQ(Ledger().Txs.at(g.TxID).Status, "credited");
  EXPECT_FALSE(engine_->PendingCredit(kMac));
}

TEST_F(SessionsTest, PendingCreditLooksAtTheMacsTransactions) {
  EXPECT_FALSE(engine_->PendingCredit(kMac));
  router_.FailAuthorize();
  Grant("voucher:a", 60);
  // PendingCredit scans the uncredited transactions for the MAC, and a refused one still counts.
  EXPECT_TRUE(engine_->PendingCredit(kMac)) << "its only transaction failed authorisation";
  EXPECT_FALSE(engine_->PendingCredit(kMac2));
  engine_->RetryUnauthorized();
  EXPECT_FALSE(engine_->PendingCredit(kMac));
}

TEST_F(SessionsTest, FailedDisconnectIsRetriedEveryTickUntilItSucceeds) {
  Grant("voucher:a", 60);
  router_.FailDisconnect(2);
  // Tick copies the retry list before ending the expired session, so the failed disconnection at
  // 60 s is only retried from 61 s.
  TickEverySecond(1, 60);
  EXPECT_EQ(router_.Disconnects().size(), 1u);
  TickEverySecond(61, 61);
  EXPECT_EQ(router_.Disconnects().size(), 2u);
  // This is the third call and the first to succeed, so it removes the MAC from
  // pending_disconnect_ and the later ticks call nothing.
  TickEverySecond(62, 62);
  EXPECT_EQ(router_.Disconnects().size(), 3u) << "this one succeeds";
  TickEverySecond(63, 70);
  EXPECT_EQ(router_.Disconnects(), (std::vector<std::string>{kMac, kMac, kMac}));
}

// The phone whose disconnection failed buys time again: the new session owns its access, and
// the retry of the old disconnection must not cut it off.
TEST_F(SessionsTest, NewSessionCancelsTheRetryOfAFailedDisconnect) {
  Grant("voucher:a", 60);
  router_.FailDisconnect(-1);
  TickEverySecond(1, 60);
  ASSERT_EQ(router_.Disconnects().size(), 1u);
  router_.Heal();

  // RefreshLocked removes the MAC from pending_disconnect_. Authorised at 60 s, twenty ticks leave
  // 600 − 20 = 580 s.
  GrantResult next = Grant("voucher:b", 600);
  ASSERT_TRUE(engine_->SessionView(kMac)->RouterAuthorized);
  TickEverySecond(61, 80);
  EXPECT_EQ(router_.Disconnects().size(), 1u) << "the paid session was cut off";
  EXPECT_EQ(Remaining(), 580);
  EXPECT_EQ(Ledger().Sessions.at(next.SessionID).Status, "active");
}

// The tick takes its list of disconnections to retry, then ends another client's session; while
// the router cuts that one off, the first phone buys time again. The list taken before must not
// cut off the new session.
TEST_F(SessionsTest, DisconnectRetryListedBeforeANewSessionLeavesItAlone) {
  Grant("voucher:a", 60);
  Grant("voucher:b", 70, kMac2);
  // The end at 60 s and the retries at 61 to 69 s use up the ten failures.
  router_.FailDisconnect(10);  // kMac's end at 60 s and its retries up to 69 s
  TickEverySecond(1, 69);
  ASSERT_EQ(router_.Disconnects().size(), 10u);
  router_.during_disconnect = [&] {
    router_.during_disconnect = nullptr;
    Grant("voucher:c", 600);
  };
  // At 70 s kMac2 expires and kMac is copied onto the retry list. While kMac2 is being
  // disconnected, the hook starts a new session for kMac, so the recheck under the lock skips it.
  TickEverySecond(70, 70);
  EXPECT_EQ(router_.Disconnects().back(), kMac2);
  EXPECT_EQ(router_.Disconnects().size(), 11u) << "the paid session was cut off";
  TickEverySecond(71, 75);
  EXPECT_EQ(router_.Disconnects().size(), 11u);
  EXPECT_EQ(Remaining(), 595);
}

// A transaction whose authorisation failed belongs to its session; once the session is gone
// nothing retries it, so it is settled with the session's end instead of showing as pending
// forever.
struct SettleCase {
  const char* name;
  bool expire;  // the session runs out (else the owner ends it)
};
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class SettleTest : public SessionsTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SettleTest, SessionEndSettlesItsFailedTransactions) {
  GrantResult first = Grant("voucher:a", 60);
  router_.FailAuthorize(-1);
  GrantResult top_up = Grant("voucher:b", 30);
  ASSERT_EQ(Ledger().Txs.at(top_up.TxID).Status, "authorization_failed");
  ASSERT_TRUE(engine_->PendingCredit(kMac));

  const size_t before = Batches().size();
  if (GetParam().expire) {
    // RefreshLocked raised the credit to 90 s even though the top-up was refused, and the first
    // authorisation keeps time running, so the session runs out at 90 s.
    TickEverySecond(1, 90);
  } else {
    engine_->End(first.SessionID, "admin_kick");
  }
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  // AppendSettledLocked adds only the top-up. The first transaction was already credited and is
  // not among the uncredited ones.
  ASSERT_EQ(added[0].size(), 2u) << "the end and the settlement in one batch";
  EXPECT_EQ(added[0][0].T, ledger::kSessionEnd);
  EXPECT_EQ(added[0][1].T, ledger::kTxStatus);
  EXPECT_EQ(added[0][1].ID, top_up.TxID);
  // Settled, yet never taken for a sale that went through: the cloud reads the status and why.
  EXPECT_EQ(added[0][1].Status, ledger::kTxRefused);
  EXPECT_EQ(added[0][1].Reason, "session_ended");
  EXPECT_FALSE(added[0][1].Err.empty()) << "the router's refusal goes along";
  EXPECT_EQ(Ledger().Txs.at(top_up.TxID).Status, ledger::kTxRefused);
  EXPECT_EQ(Ledger().Txs.at(first.TxID).Status, "credited");
  EXPECT_FALSE(engine_->PendingCredit(kMac));

  CloseEngine();
  OpenEngine();
  EXPECT_FALSE(engine_->PendingCredit(kMac)) << "settled on storage too";
  EXPECT_EQ(Ledger().Txs.at(top_up.TxID).Status, ledger::kTxRefused);
}

INSTANTIATE_TEST_SUITE_P(Sessions, SettleTest,
                         ::testing::Values(SettleCase{"expired", true}, SettleCase{"ended", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ledger stores a session's consumption only in its "session_end"; when that record cannot be
// written, the running engine must still remember that the time is used.
TEST_F(SessionsTest, UsedUpSessionWhoseEndCannotBeWrittenKeepsItsConsumption) {
  GrantResult g = Grant("voucher:a", 60);
  TickEverySecond(1, 59);
  // The failed write is the session_end at 60 s. End then keeps the live entry but marks it
  // unauthorised.
  files_.FailNext(FileStep::kWrite);
  TickEverySecond(60, 60);
  EXPECT_EQ(router_.Disconnects(), std::vector<std::string>{kMac}) << "cut off all the same";
  EXPECT_EQ(Remaining(), 0);
  // An unauthorised entry is not charged, so these ticks change nothing.
  TickEverySecond(61, 70);

  // The ledger still shows the session as active, so the top-up joins it. RefreshLocked keeps the
  // live entry's 60000 ms, so Authorize sends 120 − 60 = 60 s.
  GrantResult top_up = Grant("voucher:b", 60);
  EXPECT_EQ(top_up.SessionID, g.SessionID);
  EXPECT_EQ(router_.Auths().back().seconds, 60) << "only the new minute, not the used one again";
  EXPECT_EQ(Consumed(), 60);
}

TEST_F(SessionsTest, UsedUpSessionWhoseEndCannotBeWrittenIsEndedByTheRetry) {
  GrantResult g = Grant("voucher:a", 60);
  TickEverySecond(1, 59);
  files_.FailNext(FileStep::kWrite);
  TickEverySecond(60, 60);
  EXPECT_EQ(Ledger().Sessions.at(g.SessionID).Status, "active");
  TickEverySecond(61, 75);
  EXPECT_EQ(router_.Auths().size(), 1u) << "nothing to let through";

  const size_t before = Batches().size();
  // The unauthorised entry is due for retry. Authorize finds 0 s left and calls End again, which
  // this time writes the end with the live 60000 ms.
  engine_->RetryUnauthorized();
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0][0].T, ledger::kSessionEnd);
  EXPECT_EQ(added[0][0].ConsumedMs, 60000);
  EXPECT_EQ(Ledger().Sessions.at(g.SessionID).Status, "expired");
  EXPECT_FALSE(engine_->SessionView(kMac));
  EXPECT_EQ(engine_->ActiveCount(), 0);
  EXPECT_EQ(router_.Auths().size(), 1u);
}

TEST_F(SessionsTest, SessionWithNothingLeftIsEndedInsteadOfAuthorized) {
  const size_t before = Batches().size();
  // Authorize finds nothing left and calls End instead of the router. The zero-second transaction
  // was never refused, so it is settled as credited.
  GrantResult g = Grant("local-adj:zero", 0);
  EXPECT_TRUE(router_.Auths().empty());
  EXPECT_EQ(router_.Disconnects(), std::vector<std::string>{kMac});
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 2u);
  ASSERT_EQ(added[1].size(), 2u) << "the end settles the session's transaction";
  EXPECT_EQ(added[1][0].T, ledger::kSessionEnd);
  EXPECT_EQ(added[1][0].Status, "expired");
  EXPECT_EQ(added[1][1].T, ledger::kTxStatus);
  EXPECT_EQ(added[1][1].ID, g.TxID);
  EXPECT_EQ(Ledger().Sessions.at(g.SessionID).Status, "expired");
  EXPECT_FALSE(engine_->PendingCredit(kMac));
}

TEST_F(SessionsTest, EndForAnotherReasonDisconnects) {
  GrantResult g = Grant("voucher:a", 600);
  TickEverySecond(1, 12);
  // Half a second after the 12 s tick the consumption is 12500 ms. Any reason other than "expired"
  // is written with the status "disconnected".
  At(12500ms);
  engine_->Tick();
  const size_t before = Batches().size();
  engine_->End(g.SessionID, "admin_kick");
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0][0].Status, "disconnected");
  EXPECT_EQ(added[0][0].Reason, "admin_kick");
  EXPECT_EQ(added[0][0].ConsumedMs, 12500);
  EXPECT_EQ(router_.Disconnects(), std::vector<std::string>{kMac});

  // The session is no longer active, so End returns before writing or disconnecting.
  engine_->End(g.SessionID, "admin_kick");
  EXPECT_EQ(BatchesSince(before).size(), 1u) << "ending twice writes nothing more";
}

// Two sessions run out at the same tick. While the router cuts off the first client, the other
// client tops up: its session has time again and must not be ended with the old credit.
TEST_F(SessionsTest, TopUpWhileTheTickEndsSessionsKeepsTheToppedUpSession) {
  GrantResult a = Grant("voucher:a", 60);
  GrantResult b = Grant("voucher:b", 60, kMac2);
  std::string cut_off;
  std::string topped_up;
  // The top-up runs inside the first End's router call, while the lock is free, and raises the
  // other session's live credit to 660 s. When Tick then calls End on that session, it sees time
  // left and returns.
  router_.during_disconnect = [&] {
    router_.during_disconnect = nullptr;
    cut_off = router_.Disconnects().back();
    topped_up = cut_off == kMac ? kMac2 : kMac;
    Grant("voucher:c", 600, topped_up);
  };
  TickEverySecond(1, 60);
  ASSERT_FALSE(topped_up.empty());
  auto view = engine_->SessionView(topped_up);
  ASSERT_TRUE(view) << "the paid top-up was ended with the old credit";
  EXPECT_EQ(view->ID, topped_up == kMac ? a.SessionID : b.SessionID);
  // 660 s credited − 60 s used = 600 s. Ten more ticks leave 590 s.
  EXPECT_EQ(view->RemainingSeconds, 600);
  EXPECT_EQ(router_.Disconnects(), std::vector<std::string>{cut_off});
  EXPECT_FALSE(engine_->SessionView(cut_off));
  TickEverySecond(61, 70);
  EXPECT_EQ(Remaining(topped_up), 590);
}

// Batches whose failure reaches no caller are logged, each with the operation it belonged to.
struct DroppedWriteCase {
  const char* op;
  // Arms the file layer so that the batch named `op` fails, then runs the operation.
  std::function<void(SessionsTest&)> act;
};
void PrintTo(const DroppedWriteCase& c, std::ostream* os) { *os << c.op; }

class DroppedWriteTest : public SessionsTest,
                         public ::testing::WithParamInterface<DroppedWriteCase> {};

// Each case arms exactly one failing write. The test expects one "engine.journal_failed" line that
// names the batch's operation and starts its error with "write ".
TEST_P(DroppedWriteTest, FailedAppendIsLogged) {
  GetParam().act(*this);
  EXPECT_TRUE(files_.fired());
  auto logged = Logged("engine.journal_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("level":"ERROR","msg":"engine.journal_failed","op":")" +
                           std::string(GetParam().op) + R"(","err":"write )"),
            std::string::npos)
      << logged[0];
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, DroppedWriteTest,
    ::testing::Values(DroppedWriteCase{"window_open",
                                       [](SessionsTest& t) {
                                         t.Heartbeat();
                                         t.files_.FailNext(FileStep::kWrite);
                                         EXPECT_EQ(t.engine_->OpenWindow(EngineTest::kIP).Error,
                                                   "storage_error");
                                       }},
                      DroppedWriteCase{"window_cancel",
                                       [](SessionsTest& t) {
                                         t.OpenWindowFor(EngineTest::kIP);
                                         t.files_.FailNext(FileStep::kWrite);
                                         EXPECT_TRUE(t.engine_->FinishWindow(EngineTest::kIP));
                                       }},
                      DroppedWriteCase{"tx_status",
                                       [](SessionsTest& t) {
                                         // The failed write is the credited status after the
                                         // router's answer, which Authorize passes to
                                         // WriteOrLogLocked as "tx_status".
                                         t.router_.during_authorize = [&t] {
                                           t.router_.during_authorize = nullptr;
                                           t.files_.FailNext(FileStep::kWrite);
                                         };
                                         t.Grant("voucher:a", 60);
                                       }},
                      DroppedWriteCase{"session_end",
                                       [](SessionsTest& t) {
                                         t.Grant("voucher:a", 60);
                                         t.TickEverySecond(1, 59);
                                         // The failed write is the session_end at 60 s, which End
                                         // passes to WriteOrLogLocked as "session_end".
                                         t.files_.FailNext(FileStep::kWrite);
                                         t.TickEverySecond(60, 60);
                                       }}),
    [](const auto& info) { return std::string(info.param.op); });

}  // namespace
}  // namespace kavro::engine
