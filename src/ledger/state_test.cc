/*
 * Tests of the ledger State: each record type goes through Apply, and the tests check the indexes
 * Apply keeps beside the maps, outbox queuing and acknowledgement, Reindex, summing daily totals,
 * phone bitmaps and one Prune of old phone data. A fixture gives each test a fresh State and
 * helpers that build records as the engine writes them, while tests that need several clean states
 * make local ones. Most checks compare whole structs with their defaulted ==, so a field added to
 * Coin, Window, Tx or Session must be set in these expectations too. State's == ignores Pruning,
 * so "unchanged" here means every ledger member is unchanged.
 */
#include "ledger/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>

namespace kavro::ledger {
namespace {

// The client MAC the helpers use; tests that need a second client write out another address.
constexpr char kMac[] = "aa:bb:cc:dd:ee:01";

class StateTest : public ::testing::Test {
 protected:
  void OpenWindow(const std::string& id) {
    // The stamp is fixed, so a window opened twice gets the same OpenedAt and the two results can
    // be compared whole.
    st_.Apply({.T = kWindowOpen, .At = "2025-01-01T00:00:00.000Z", .ID = id, .Mac = kMac});
  }
  void CloseWindow(const std::string& id, const std::string& status, const std::string& tx) {
    // The record carries no At, and its Tx is written even when empty, which lets a later close
    // clear an earlier Tx.
    st_.Apply({.T = kWindowClose, .ID = id, .Status = status, .Tx = tx, .Reason = "done"});
  }
  void AddCoin(const std::string& id, uint32_t seq, const std::string& status,
               const std::string& window, int64_t value = 500) {
    // Every coin comes from chip "a1b2c3" with 5 pulses, so its key is "a1b2c3:<seq>" and the
    // sequence number alone tells two coins apart; value defaults to 500 centavos.
    st_.Apply({.T = kCoin,
               .At = "2025-01-01T00:00:01.000Z",
               .ID = id,
               .Chip = "a1b2c3",
               .SrcSeq = seq,
               .Pulses = 5,
               .Value = value,
               .Status = status,
               .Window = window});
  }
  void StartSession(const std::string& id, const std::string& mac, const std::string& at) {
    // The session id travels in the record's Session field, not in ID.
    st_.Apply({.T = kSessionStart, .At = at, .Mac = mac, .Session = id});
  }
  // Queues outbox records with the given sequence numbers, as the engine would have.
  void QueueOutbox(std::initializer_list<int64_t> seqs) {
    for (int64_t seq : seqs) {
      // These records name no session that exists, so they change nothing but the outbox; the
      // EventID only makes each record distinct.
      st_.Apply({.T = kSessionCredit, .EventID = "e" + std::to_string(seq), .OSeq = seq});
    }
  }
  std::vector<int64_t> OutboxSeqs() const {
    // Sequence numbers in outbox order, which is the order records were applied, not sorted.
    std::vector<int64_t> seqs;
    for (const Record& r : st_.Outbox) seqs.push_back(r.OSeq);
    return seqs;
  }

  State st_;
};

TEST_F(StateTest, CoinIsFiledUnderChipAndDecimalSequence) {
  EXPECT_EQ(CoinKey("a1b2c3", 17), "a1b2c3:17");
  // The largest uint32_t prints in full decimal, so the key cannot wrap or go negative.
  EXPECT_EQ(CoinKey("ff", 4294967295u), "ff:4294967295");
  AddCoin("c0", 0, "accepted", "");
  ASSERT_EQ(st_.Coins.count("a1b2c3:0"), 1u);
  const Coin& c = st_.Coins.at("a1b2c3:0");
  // Window, Simulated and the other fields the record did not set keep their defaults.
  EXPECT_EQ(c, (Coin{.ID = "c0",
                     .Chip = "a1b2c3",
                     .SrcSeq = 0,
                     .Pulses = 5,
                     .Value = 500,
                     .Status = "accepted",
                     .At = "2025-01-01T00:00:01.000Z"}));
  // Sequence 0 still creates the chip's MaxSeq entry.
  EXPECT_EQ(st_.MaxSeq.at("a1b2c3"), 0u);
}

TEST_F(StateTest, SameCoinTwiceKeepsTheLaterAndMaxSeqNeverFalls) {
  AddCoin("first", 7, "accepted", "");
  // Same chip and sequence give the same key, so the later record replaces the earlier one whole,
  // value included.
  AddCoin("second", 7, "accepted", "", 100);
  ASSERT_EQ(st_.Coins.size(), 1u);
  EXPECT_EQ(st_.Coins.at("a1b2c3:7").ID, "second");
  EXPECT_EQ(st_.Coins.at("a1b2c3:7").Value, 100);
  // An older sequence adds a coin under its own key but leaves MaxSeq at 7.
  AddCoin("older", 3, "accepted", "");
  EXPECT_EQ(st_.Coins.size(), 2u);
  EXPECT_EQ(st_.MaxSeq.at("a1b2c3"), 7u);
}

TEST_F(StateTest, OnlyAcceptedCoinsInAnOpenWindowCount) {
  OpenWindow("w1");
  AddCoin("c1", 1, "accepted", "w1");
  AddCoin("c2", 2, "rejected_anomaly", "w1");
  // A rejected coin still raises MaxSeq, yet adds nothing to the window's Total or Coins.
  EXPECT_EQ(st_.MaxSeq.at("a1b2c3"), 2u);
  EXPECT_EQ(st_.Windows.at("w1").Total, 500);
  EXPECT_EQ(st_.Windows.at("w1").Coins, 1);

  CloseWindow("w1", "finalized", "t1");
  // The coin names w1, but w1 is no longer open, so its total stays as it was at the close.
  AddCoin("c3", 3, "accepted", "w1");
  EXPECT_EQ(st_.Windows.at("w1").Total, 500) << "a closed window's total is final";
  EXPECT_EQ(st_.Windows.at("w1").Coins, 1);
  EXPECT_EQ(st_.Coins.size(), 3u) << "the coin itself is still recorded";

  // A coin naming a window that does not exist keeps that name and creates no window.
  AddCoin("c4", 4, "accepted", "unknown-window");
  EXPECT_EQ(st_.Coins.at("a1b2c3:4").Window, "unknown-window");
  EXPECT_EQ(st_.Windows.size(), 1u);
}

TEST_F(StateTest, WindowOpenReplacesAndBecomesTheOpenWindow) {
  st_.Apply({.T = kWindowOpen,
             .At = "2025-01-01T00:00:00.000Z",
             .ID = "w1",
             .Mac = kMac,
             .IP = "10.0.0.7"});
  AddCoin("c1", 1, "accepted", "w1");
  CloseWindow("w1", "finalized", "t1");
  // The whole Window is replaced: the IP, the 500 centavos and the sale's Tx of the first opening
  // are all gone.
  OpenWindow("w1");  // the same id again starts from nothing
  EXPECT_EQ(
      st_.Windows.at("w1"),
      (Window{.ID = "w1", .Mac = kMac, .Status = "open", .OpenedAt = "2025-01-01T00:00:00.000Z"}));
  EXPECT_EQ(st_.OpenWindow, "w1");
}

TEST_F(StateTest, WindowCloseEmptiesOpenWindowOnlyForItsOwnId) {
  OpenWindow("w1");
  // A second open takes OpenWindow over; w1 keeps status "open" until its own close.
  OpenWindow("w2");
  CloseWindow("w1", "cancelled", "");
  EXPECT_EQ(st_.Windows.at("w1").Status, "cancelled");
  EXPECT_EQ(st_.OpenWindow, "w2");

  CloseWindow("w2", "finalized", "t9");
  EXPECT_EQ(st_.Windows.at("w2").Status, "finalized");
  EXPECT_EQ(st_.Windows.at("w2").Tx, "t9");
  EXPECT_EQ(st_.OpenWindow, "");

  // A close of an already closed window still overwrites its status and Tx.
  CloseWindow("w2", "cancelled", "");
  EXPECT_EQ(st_.Windows.at("w2").Tx, "") << "an empty Tx clears it";
}

TEST_F(StateTest, WindowCloseOfAnUnknownOpenWindowStillClearsIt) {
  // OpenWindow is set to an id that Windows does not hold.
  st_.OpenWindow = "ghost";
  CloseWindow("ghost", "cancelled", "");
  EXPECT_EQ(st_.OpenWindow, "");
  EXPECT_TRUE(st_.Windows.empty());
}

TEST_F(StateTest, TxAlwaysStartsPendingAndIsIndexed) {
  // The record's Status "credited" and Err "stale" are not taken over: a new transaction always
  // starts "pending_credit" with no error.
  st_.Apply({.T = kTx,
             .At = "2025-01-01T00:01:00.000Z",
             .ID = "t1",
             .Status = "credited",
             .Mac = kMac,
             .Kind = "coin_sale",
             .Key = "coinwin:w1",
             .Amount = 500,
             .Seconds = 600,
             .PricingID = "p1",
             .PricingVer = 3,
             .Session = "s1",
             .Reason = "coin window",
             .Err = "stale"});
  EXPECT_EQ(st_.Txs.at("t1"), (Tx{.ID = "t1",
                                  .Kind = "coin_sale",
                                  .Key = "coinwin:w1",
                                  .Amount = 500,
                                  .Seconds = 600,
                                  .PricingID = "p1",
                                  .PricingVer = 3,
                                  .Mac = kMac,
                                  .Session = "s1",
                                  .Status = "pending_credit",
                                  .Reason = "coin window",
                                  .At = "2025-01-01T00:01:00.000Z"}));
  EXPECT_EQ(st_.TxByKey.at("coinwin:w1"), "t1");
  EXPECT_EQ(st_.LastTxByMac.at(kMac), "t1");

  // Without a MAC the transaction is filed by key but never by MAC.
  st_.Apply({.T = kTx, .ID = "t2", .Kind = "adjustment", .Key = "local-adj:k"});
  EXPECT_EQ(st_.TxByKey.at("local-adj:k"), "t2");
  EXPECT_EQ(st_.LastTxByMac.size(), 1u) << "a transaction without a MAC is not indexed by MAC";
}

TEST_F(StateTest, TxStatusUpdatesKnownTransactionsOnly) {
  st_.Apply({.T = kTx, .ID = "t1", .Mac = kMac, .Key = "k1"});
  st_.Apply({.T = kTxStatus, .ID = "t1", .Status = "authorization_failed", .Err = "ndsctl"});
  EXPECT_EQ(st_.Txs.at("t1").Status, "authorization_failed");
  EXPECT_EQ(st_.Txs.at("t1").Err, "ndsctl");
  // "authorization_failed" is not settled, so the transaction is still waiting for the router.
  EXPECT_TRUE(st_.Uncredited.contains("t1"));
  st_.Apply({.T = kTxStatus, .ID = "t1", .Status = "credited"});
  EXPECT_EQ(st_.Txs.at("t1").Status, "credited");
  EXPECT_EQ(st_.Txs.at("t1").Err, "") << "an empty Err clears the old one";
  EXPECT_FALSE(st_.Uncredited.contains("t1"));

  State before = st_;
  // A status for an unknown transaction leaves the state equal to before.
  st_.Apply({.T = kTxStatus, .ID = "nope", .Status = "credited"});
  EXPECT_EQ(st_, before);
}

TEST_F(StateTest, SessionStartCreatesAnActiveSession) {
  StartSession("s1", kMac, "2025-01-01T00:02:00.000Z");
  EXPECT_EQ(
      st_.Sessions.at("s1"),
      (Session{
          .ID = "s1", .Mac = kMac, .Status = "active", .StartedAt = "2025-01-01T00:02:00.000Z"}));
  EXPECT_EQ(st_.ActiveByMac.at(kMac), "s1");
  StartSession("s2", kMac, "2025-01-01T00:03:00.000Z");
  // The index keeps only the newest session per MAC; "s1" stays in Sessions, still active.
  EXPECT_EQ(st_.ActiveByMac.at(kMac), "s2") << "a second session of a client replaces the index";
}

TEST_F(StateTest, SessionCreditNeverLeavesCreditBelowTimeUsed) {
  struct Case {
    // Credited becomes credited + seconds, raised to the time used rounded up to whole seconds.
    // For example 0 + 600 = 600 is below 750001 ms, which rounds up to 751; 50 - 20 = 30 shows
    // that a negative grant subtracts.
    int64_t credited, consumed_ms, seconds, want;
  } cases[] = {
      {0, 0, 600, 600}, {100, 250500, 600, 700}, {0, 750001, 600, 751},
      {0, 1000, 0, 1},  {50, 0, -20, 30},
  };
  for (const Case& c : cases) {
    State st;
    st.Sessions["s"] = Session{.ID = "s", .Credited = c.credited, .ConsumedMs = c.consumed_ms};
    st.Apply({.T = kSessionCredit, .Seconds = c.seconds, .Session = "s"});
    EXPECT_EQ(st.Sessions.at("s").Credited, c.want)
        << c.credited << " credited, " << c.consumed_ms << " ms used, +" << c.seconds;
  }
  State before = st_;
  // A credit for an unknown session leaves the state equal to before.
  st_.Apply({.T = kSessionCredit, .Seconds = 600, .Session = "nope"});
  EXPECT_EQ(st_, before);
}

TEST_F(StateTest, SessionEndRecordsUsageAndFreesTheClient) {
  StartSession("s1", kMac, "2025-01-01T00:02:00.000Z");
  st_.Apply({.T = kSessionEnd,
             .At = "2025-01-01T00:12:00.000Z",
             .Status = "expired",
             .Session = "s1",
             .Reason = "time_used_up",
             .ConsumedMs = 600000});
  const Session& s = st_.Sessions.at("s1");
  EXPECT_EQ(s.Status, "expired");
  EXPECT_EQ(s.ConsumedMs, 600000);
  EXPECT_EQ(s.EndedAt, "2025-01-01T00:12:00.000Z");
  // Ending the client's active session removes its index entry.
  EXPECT_TRUE(st_.ActiveByMac.empty());

  State before = st_;
  st_.Apply({.T = kSessionEnd, .Status = "expired", .Session = "nope"});
  EXPECT_EQ(st_, before);
}

TEST_F(StateTest, SessionEndOfAnOldSessionLeavesTheNewerActive) {
  StartSession("old", kMac, "2025-01-01T00:02:00.000Z");
  StartSession("new", kMac, "2025-01-01T00:03:00.000Z");
  // The index points at "new", so ending "old" leaves it alone.
  st_.Apply({.T = kSessionEnd, .Status = "disconnected", .Session = "old", .ConsumedMs = 5});
  EXPECT_EQ(st_.Sessions.at("old").Status, "disconnected");
  EXPECT_EQ(st_.ActiveByMac.at(kMac), "new");
}

TEST_F(StateTest, PauseAndResumeHoldAnActiveSessionWithItsUsage) {
  StartSession("s1", kMac, "2025-01-01T00:02:00.000Z");
  // A pause stores the time used it carries, besides setting the flag.
  st_.Apply({.T = kSessionPause, .Session = "s1", .ConsumedMs = 42000});
  EXPECT_TRUE(st_.Sessions.at("s1").PausedByCustomer);
  EXPECT_EQ(st_.Sessions.at("s1").ConsumedMs, 42000);
  st_.Apply({.T = kSessionResume, .Session = "s1", .ConsumedMs = 42000});
  EXPECT_FALSE(st_.Sessions.at("s1").PausedByCustomer);
  // Pause and resume records without an OSeq are not queued.
  EXPECT_TRUE(st_.Outbox.empty()) << "the cloud has no such event";

  st_.Apply({.T = kSessionEnd, .Status = "disconnected", .Session = "s1", .ConsumedMs = 50000});
  State before = st_;
  // Once the session has ended, a pause neither sets the flag nor changes ConsumedMs, and one for
  // an unknown session does nothing either.
  st_.Apply({.T = kSessionPause, .Session = "s1", .ConsumedMs = 1});
  st_.Apply({.T = kSessionPause, .Session = "nope", .ConsumedMs = 1});
  EXPECT_EQ(st_, before) << "only an active session can be held";
}

TEST_F(StateTest, ConfigKeepsRawBytesAndVersion) {
  // Raw is kept byte for byte, spaces and "1.0" included, never parsed and written out again.
  st_.Apply({.T = kConfig, .Version = 4, .Raw = R"({"a": 1.0 })"});
  EXPECT_EQ(st_.Config, R"({"a": 1.0 })");
  EXPECT_EQ(st_.ConfigVer, 4);
}

TEST_F(StateTest, AckRemovesListedRecordsAndKeepsOrder) {
  QueueOutbox({1, 2, 3, 4, 5});
  // Sequence numbers may come in any order; the records left keep their outbox order.
  st_.Apply({.T = kAck, .Acked = {4, 2}});
  EXPECT_EQ(OutboxSeqs(), (std::vector<int64_t>{1, 3, 5}));
  EXPECT_EQ(st_.LastOSeq, 5);
  // An unknown number (99) and a repeated one (3) are ignored.
  st_.Apply({.T = kAck, .Acked = {99, 3, 3}});
  EXPECT_EQ(OutboxSeqs(), (std::vector<int64_t>{1, 5}));
  st_.Apply({.T = kAck, .Acked = {1, 5}});
  EXPECT_TRUE(st_.Outbox.empty());
  // Acknowledging never lowers LastOSeq, so new numbers keep climbing past those already handed
  // out.
  EXPECT_EQ(st_.LastOSeq, 5);
}

TEST_F(StateTest, AckOnALargeOutbox) {
  State st;
  // Records with only a type and an OSeq are still queued.
  for (int64_t seq = 1; seq <= 2000; ++seq) st.Apply({.T = kCoin, .OSeq = seq});
  Record ack{.T = kAck};
  // Every even number, largest first: the 1000 odd ones must stay, in ascending order.
  for (int64_t seq = 2000; seq >= 1; seq -= 2) ack.Acked.push_back(seq);
  st.Apply(ack);
  ASSERT_EQ(st.Outbox.size(), 1000u);
  for (size_t i = 0; i < st.Outbox.size(); ++i) {
    ASSERT_EQ(st.Outbox[i].OSeq, static_cast<int64_t>(2 * i + 1));
  }
}

TEST_F(StateTest, CmdRecordsOutcomeAndResult) {
  // Raw is stored as the result text as it stands, so "null" is kept as a result.
  st_.Apply({.T = kCmd, .ID = "c1", .Status = "applied", .Raw = R"({"ok":true})"});
  st_.Apply({.T = kCmd, .ID = "c2", .Status = "rejected", .Raw = "null"});
  // Without Raw no result is stored; only the outcome is.
  st_.Apply({.T = kCmd, .ID = "c3", .Status = "failed"});
  EXPECT_EQ(st_.Executed, (std::map<std::string, std::string>{
                              {"c1", "applied"}, {"c2", "rejected"}, {"c3", "failed"}}));
  EXPECT_EQ(st_.ExecutedRes,
            (std::map<std::string, std::string>{{"c1", R"({"ok":true})"}, {"c2", "null"}}));
}

TEST_F(StateTest, ApplyTellsWhetherItKnowsTheType) {
  for (const char* type :
       {kCoin, kWindowOpen, kWindowClose, kTx, kTxStatus, kSessionStart, kSessionCredit,
        kSessionEnd, kConfig, kAck, kCmd, kSessionPause, kSessionResume}) {
    State st;
    // Each known type returns true even for a record that is nearly empty.
    EXPECT_TRUE(st.Apply({.T = type, .ID = "x", .Session = "s"})) << type;
  }
  // Matching is exact: a different case, a trailing space or a hyphen makes the type unknown.
  for (const char* type : {"", "Coin", "coin ", "window-open", "future_type"}) {
    State st;
    EXPECT_FALSE(st.Apply({.T = type, .ID = "x", .Session = "s", .Raw = "{}"})) << type;
    // These records have no OSeq, so nothing is queued and the state stays equal to a new one.
    EXPECT_EQ(st, State()) << type;
  }
}

TEST_F(StateTest, OutboxStepQueuesACopyOfEveryNumberedRecord) {
  const char* types[] = {kCoin,          kTx,         kTxStatus, kSessionStart,
                         kSessionCredit, kSessionEnd, kConfig,   "future_type"};
  // Eight records numbered 41 to 48, unknown type included.
  int64_t seq = 40;
  for (const char* type : types) {
    Record r{.T = type,
             .At = "2025-01-01T00:00:00.000Z",
             .EventID = std::string("eid-") + type,
             .OSeq = ++seq,
             .ID = "x",
             .Raw = R"({"k": 1})"};
    st_.Apply(r);
    ASSERT_FALSE(st_.Outbox.empty()) << type;
    // The queued record equals the one applied, all fields included.
    EXPECT_EQ(st_.Outbox.back(), r) << type;
    EXPECT_EQ(st_.LastOSeq, seq) << type;
  }
  EXPECT_EQ(st_.Outbox.size(), std::size(types));

  // A lower number is still appended at the end of the outbox, while LastOSeq stays at 48.
  st_.Apply({.T = kCoin, .OSeq = 3});
  EXPECT_EQ(st_.LastOSeq, seq) << "LastOSeq never goes down";
  EXPECT_EQ(st_.Outbox.back().OSeq, 3);
}

TEST_F(StateTest, UnknownTypeChangesNothingButTheOutbox) {
  State before = st_;
  // With no OSeq, an unknown type changes nothing at all.
  st_.Apply({.T = "mystery", .ID = "x", .Mac = kMac, .Session = "s"});
  EXPECT_EQ(st_, before);
  st_.Apply({.T = "mystery", .OSeq = 7});
  EXPECT_EQ(st_.LastOSeq, 7);
  ASSERT_EQ(st_.Outbox.size(), 1u);
  EXPECT_EQ(st_.Outbox[0].T, "mystery");
}

TEST_F(StateTest, NonOutboxRecordsWithoutOSeqAreNotQueued) {
  // A window open and close, a command and an ack, all without OSeq: none of them reaches the
  // outbox.
  OpenWindow("w1");
  CloseWindow("w1", "cancelled", "");
  st_.Apply({.T = kCmd, .ID = "c", .Status = "applied"});
  st_.Apply({.T = kAck, .Acked = {1}});
  EXPECT_TRUE(st_.Outbox.empty());
  EXPECT_EQ(st_.LastOSeq, 0);
}

TEST_F(StateTest, ReindexFilesTheLatestTransactionOfEachMac) {
  const std::string other = "aa:bb:cc:dd:ee:02";
  // The ids are sorted differently from the stamps, so the latest At must win, not the last or
  // first id.
  st_.Txs["t-b"] = Tx{.ID = "t-b", .Mac = kMac, .At = "2025-01-02T00:00:00.000Z"};
  st_.Txs["t-a"] = Tx{.ID = "t-a", .Mac = kMac, .At = "2025-01-03T00:00:00.000Z"};
  st_.Txs["t-c"] = Tx{.ID = "t-c", .Mac = kMac, .At = "2025-01-01T00:00:00.000Z"};
  st_.Txs["t-d"] = Tx{.ID = "t-d", .Mac = other, .At = "2025-01-01T00:00:00.000Z"};
  // The latest stamp of all, but with no MAC it is not indexed.
  st_.Txs["t-e"] = Tx{.ID = "t-e", .At = "2026-01-01T00:00:00.000Z"};
  // A stale entry must vanish, so Reindex builds the index from nothing.
  st_.LastTxByMac["stale"] = "t-x";
  st_.Reindex();
  EXPECT_EQ(st_.LastTxByMac, (std::map<std::string, std::string>{{kMac, "t-a"}, {other, "t-d"}}));
}

TEST_F(StateTest, ReindexAgreesWithLiveIndexing) {
  // Because 37 and 101 share no factor, (i * 37) % 101 gives 50 distinct ids in an order unlike
  // their stamps. The stamps rise with i (seconds 00 to 49) and the MACs cycle through seven
  // clients.
  for (int i = 0; i < 50; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-01T00:%02d:%02d.000Z", i / 60, i % 60);
    st_.Apply({.T = kTx,
               .At = at,
               .ID = "t" + std::to_string((i * 37) % 101),
               .Mac = "aa:bb:cc:dd:ee:0" + std::to_string(i % 7),
               .Key = "k" + std::to_string(i)});
  }
  // t37 comes from i = 1 and t74 from i = 2: one settled, one left pending after a failure.
  st_.Apply({.T = kTxStatus, .ID = "t37", .Status = "credited"});
  st_.Apply({.T = kTxStatus, .ID = "t74", .Status = "authorization_failed"});
  auto live = st_.LastTxByMac;
  auto uncredited = st_.Uncredited;
  EXPECT_FALSE(uncredited.contains("t37"));
  st_.Reindex();
  EXPECT_EQ(st_.LastTxByMac, live);
  EXPECT_EQ(st_.Uncredited, uncredited);
}

// A period's totals are the sum of its days; a member left out of the sum would show a period
// short of what its days hold.
TEST(DayTotals, PlusEqualsAddsEveryMember) {
  // Pointers to every count member, so one loop can check each of them.
  constexpr int64_t DayTotals::*kMembers[] = {
      &DayTotals::Coins,
      &DayTotals::CoinCentavos,
      &DayTotals::Sales,
      &DayTotals::CoinSaleCentavos,
      &DayTotals::VoucherCentavos,
      &DayTotals::PaymentCentavos,
      &DayTotals::LocalAdjustmentCentavos,
      &DayTotals::CloudGrantCentavos,
      &DayTotals::Seconds,
      &DayTotals::AdjustmentSeconds,
      &DayTotals::Customers,
      &DayTotals::DroppedEvents,
  };
  // Phones, the one member that is not a count, merges rather than adds (PhoneBitmap tests).
  static_assert(std::size(kMembers) * sizeof(int64_t) + sizeof(std::string) == sizeof(DayTotals));
  for (size_t i = 0; i < std::size(kMembers); ++i) {
    SCOPED_TRACE(i);
    DayTotals sum, day, want;
    // Only one member is set per round: 5 + 7 must give 12 there, and every other member must stay
    // 0.
    sum.*kMembers[i] = 5;
    day.*kMembers[i] = 7;
    want.*kMembers[i] = 12;
    EXPECT_EQ(sum += day, want);
  }
}

std::string MacNumber(int i) {
  char mac[18];
  // A distinct MAC for each i below 65536, built from i's two low bytes.
  std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return mac;
}

// The phones of a period: each counted once, whichever days and however often it came.
TEST(PhoneBitmap, CountsEachPhoneOnceAcrossTheDaysMerged) {
  struct Case {
    int phones;  // distinct MACs, each on three days
    int lowest;  // what the estimate may give
    int highest;
  };
  // Bounds: exact for 0, 1 and 3 phones, within 1 for 40, and within 3% for 1000.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {3, 3, 3}, {40, 39, 41}, {1000, 970, 1030}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phones);
    DayTotals days[3], period;
    for (int i = 0; i < c.phones; ++i) {
      for (DayTotals& day : days) {
        AddPhone(day.Phones, MacNumber(i));
        // Each phone is added twice on each day; a repeat must set no new bit.
        AddPhone(day.Phones, MacNumber(i));
      }
    }
    // += merges the bitmaps, so three days holding the same phones must count the same as one day.
    for (const DayTotals& day : days) period += day;
    const int64_t counted = CountPhones(period.Phones);
    EXPECT_GE(counted, c.lowest);
    EXPECT_LE(counted, c.highest);
    EXPECT_EQ(CountPhones(days[0].Phones), counted);
  }
  // A string that is not a hexadecimal bitmap counts as no phones.
  EXPECT_EQ(CountPhones("not a bitmap"), 0);
}

TEST_F(StateTest, SessionStartsCountSessionsAndPhonesApart) {
  StartSession("s1", kMac, "2025-01-01T01:00:00.000Z");
  StartSession("s2", kMac, "2025-01-01T03:00:00.000Z");
  StartSession("s3", "aa:bb:cc:dd:ee:02", "2025-01-01T04:00:00.000Z");
  const DayTotals& day = st_.Days.at("2025-01-01");
  EXPECT_EQ(day.Customers, 3);
  EXPECT_EQ(CountPhones(day.Phones), 2);
  // The first phone widens the empty bitmap to its full kPhoneBits / 4 = 512 hexadecimal digits.
  EXPECT_EQ(day.Phones.size(), static_cast<size_t>(kPhoneBits / 4));
}

TEST_F(StateTest, PruneClearsThePhonesOfDaysPastThirtyOne) {
  StartSession("s1", kMac, "2025-01-01T01:00:00.000Z");
  StartSession("s2", kMac, "2025-02-01T01:00:00.000Z");
  // 2 February, 09:00 local: 1 January is 32 days back, 1 February one.
  (void)st_.Prune(std::chrono::sys_days{std::chrono::February / 2 / 2025} + std::chrono::hours(1));
  EXPECT_EQ(st_.Days.at("2025-01-01").Phones, "");
  // The day's counts stay; only its phone bitmap is cleared.
  EXPECT_EQ(st_.Days.at("2025-01-01").Customers, 1);
  EXPECT_EQ(CountPhones(st_.Days.at("2025-02-01").Phones), 1);
}

}  // namespace
}  // namespace kavro::ledger
