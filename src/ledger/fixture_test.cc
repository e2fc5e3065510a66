// A journal and a snapshot written once and kept in testdata/: the encoder and decoder of today
// must read them to the same state and write them again byte for byte. Records on a router's
// flash outlive the binary that wrote them, so the format may not drift.
//
// KAVRO_WRITE_FIXTURES=1 rewrites the files from the records below; only do that for a format
// change that old journals are migrated through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/digest.h"
#include "ledger/journal.h"
#include "ledger/record.h"
#include "ledger/snapshot.h"
#include "ledger/state.h"

namespace kavro::ledger {
namespace {

const std::string kDir = KAVRO_LEDGER_TESTDATA;
const std::string kJournalPath = kDir + "/journal.jsonl";
const std::string kSnapshotPath = kDir + "/snapshot.json";

constexpr char kConfigRaw[] =
    R"({"configVersion":3,"issuedAt":"2025-01-02T03:04:05.006Z","issuer":"cloud",)"
    R"("pricing":{"id":"p1","version":2,"name":"Promo \u20b1","currency":"PHP",)"
    R"("creditType":"time","rates":[{"amountCentavos":100,"seconds":600,"label":"x"}]},)"
    R"( "settings" : {"coinWindowSeconds":45, "validPulseCounts":[1,5]}, "extra":1.50e2})";

// Every record type, every record field, and the paths of Apply that change something.
std::vector<Batch> FixtureBatches() {
  const std::string mac1 = "aa:bb:cc:dd:ee:01";
  const std::string mac2 = "aa:bb:cc:dd:ee:02";
  return {
      {Record{.T = kConfig,
              .At = "2025-01-02T03:04:05.000Z",
              .EventID = "e-0001",
              .OSeq = 1,
              .Version = 3,
              .Raw = kConfigRaw}},
      {Record{.T = kWindowOpen,
              .At = "2025-01-02T03:05:00.000Z",
              .ID = "w-1",
              .Mac = mac1,
              .IP = "10.0.0.11"}},
      {Record{.T = kCoin,
              .At = "2025-01-02T03:05:01.000Z",
              .EventID = "e-0002",
              .OSeq = 2,
              .ID = "c-1",
              .Chip = "a1b2c3",
              .SrcSeq = 4294967295u,
              .Pulses = 5,
              .Value = 500,
              .Status = "accepted",
              .Window = "w-1",
              .Simulated = true},
       Record{.T = kCoin,
              .At = "2025-01-02T03:05:02.000Z",
              .EventID = "e-0003",
              .OSeq = 3,
              .ID = "c-2",
              .Chip = "a1b2c3",
              .SrcSeq = 0,
              .Pulses = 3,
              .Value = 300,
              .Status = "rejected_anomaly",
              .Window = "w-1"}},
      {Record{.T = kTx,
              .At = "2025-01-02T03:05:30.000Z",
              .EventID = "e-0004",
              .OSeq = 4,
              .ID = "t-1",
              .Mac = mac1,
              .Kind = "coin_sale",
              .Key = "coinwin:w-1",
              .Amount = 500,
              .Seconds = 3600,
              .PricingID = "p1",
              .PricingVer = 2,
              .Session = "s-1",
              .Reason = "coin window"},
       Record{.T = kWindowClose,
              .At = "2025-01-02T03:05:30.000Z",
              .ID = "w-1",
              .Status = "finalized",
              .Tx = "t-1",
              .Reason = "sold"},
       Record{.T = kSessionStart,
              .At = "2025-01-02T03:05:30.000Z",
              .EventID = "e-0005",
              .OSeq = 5,
              .Mac = mac1,
              .Session = "s-1"},
       Record{.T = kSessionCredit,
              .At = "2025-01-02T03:05:30.000Z",
              .EventID = "e-0006",
              .OSeq = 6,
              .Seconds = 3600,
              .Session = "s-1",
              .Tx = "t-1"},
       Record{.T = kTxStatus,
              .At = "2025-01-02T03:05:31.000Z",
              .EventID = "e-0007",
              .OSeq = 7,
              .ID = "t-1",
              .Status = "credited"}},
      {Record{.T = kWindowOpen, .At = "2025-01-02T03:06:00.000Z", .ID = "w-2", .Mac = mac2},
       Record{.T = kWindowClose,
              .At = "2025-01-02T03:06:45.000Z",
              .ID = "w-2",
              .Status = "cancelled",
              .Reason = "no coins"},
       Record{.T = kWindowOpen,
              .At = "2025-01-02T03:07:00.000Z",
              .ID = "w-3",
              .Mac = mac2,
              .IP = "10.0.0.12"}},
      {Record{.T = kTx,
              .At = "2025-01-02T03:08:00.000Z",
              .EventID = "e-0008",
              .OSeq = 8,
              .ID = "t-2",
              .Mac = mac2,
              .Kind = "voucher",
              .Key = "voucher:abc",
              .Amount = 2000,
              .Seconds = 7200,
              .Session = "s-2",
              .Reason = "voucher"},
       Record{.T = kSessionStart,
              .At = "2025-01-02T03:08:00.000Z",
              .EventID = "e-0009",
              .OSeq = 9,
              .Mac = mac2,
              .Session = "s-2"},
       Record{.T = kSessionCredit,
              .At = "2025-01-02T03:08:00.000Z",
              .EventID = "e-0010",
              .OSeq = 10,
              .Seconds = 7200,
              .Session = "s-2",
              .Tx = "t-2"},
       Record{.T = kTxStatus,
              .At = "2025-01-02T03:08:01.000Z",
              .EventID = "e-0011",
              .OSeq = 11,
              .ID = "t-2",
              .Status = "authorization_failed",
              .Err = "ndsctl: \"auth\" failed\n"}},
      {Record{.T = kSessionEnd,
              .At = "2025-01-02T04:05:30.500Z",
              .EventID = "e-0012",
              .OSeq = 12,
              .Status = "expired",
              .Session = "s-1",
              .Reason = "time used up",
              .ConsumedMs = 3600500}},
      {Record{.T = kAck, .At = "2025-01-02T04:06:00.000Z", .Acked = {1, 2, 4, 99}}},
      {Record{.T = kCmd,
              .At = "2025-01-02T04:07:00.000Z",
              .ID = "cmd-1",
              .Status = "applied",
              .Raw = R"({"ok":true,"n":[1,2.50]})"},
       Record{.T = kCmd,
              .At = "2025-01-02T04:07:01.000Z",
              .ID = "cmd-2",
              .Status = "failed",
              .Raw = "null"}},
      // A type this code does not know, as a later version could write: queued, nothing else.
      {Record{.T = "future_kind",
              .At = "2025-01-02T04:08:00.000Z",
              .EventID = "e-0013",
              .OSeq = 13,
              .ID = "f-1",
              .Status = "new"}},
  };
}

std::string EncodeJournal(const std::vector<Batch>& batches) {
  std::string text;
  for (const Batch& b : batches) text += EncodeBatch(b) + "\n";
  return text;
}

State Replay(const std::vector<Batch>& batches) {
  State s;
  for (const Batch& b : batches) {
    for (const Record& r : b) s.Apply(r);
  }
  return s;
}

// The kept snapshot was written before the daily totals, the command times and the last coin
// time existed; a state replayed today carries them, and they are left out to compare with it.
State WithoutLaterFields(State s) {
  s.Days.clear();
  s.ExecutedAt.clear();
  s.LastCoinAt.clear();
  return s;
}

JournalMark MarkOf(std::string_view journal) {
  return {.bytes = static_cast<int64_t>(journal.size()), .sha256 = Sha256Hex(journal)};
}

class LedgerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* w = std::getenv("KAVRO_WRITE_FIXTURES"); w && std::string(w) == "1") {
      const std::string journal = EncodeJournal(FixtureBatches());
      ASSERT_TRUE(WriteFileAtomic(kJournalPath, journal));
      ASSERT_TRUE(WriteFileAtomic(
          kSnapshotPath,
          EncodeState(WithoutLaterFields(Replay(FixtureBatches())), MarkOf(journal))));
    }
    auto journal = ReadFile(kJournalPath);
    ASSERT_TRUE(journal) << journal.error().text();
    journal_ = *journal;
    auto snapshot = ReadFile(kSnapshotPath);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    snapshot_ = *snapshot;
  }

  // The journal's batches as decoded from the file, line by line.
  std::vector<Batch> DecodeJournal() {
    std::vector<Batch> batches;
    size_t from = 0;
    while (from < journal_.size()) {
      size_t end = journal_.find('\n', from);
      EXPECT_NE(end, std::string::npos) << "the fixture ends with a line feed";
      if (end == std::string::npos) break;
      auto batch = DecodeBatch(std::string_view(journal_).substr(from, end - from));
      EXPECT_TRUE(batch) << batch.error().text();
      if (batch) batches.push_back(std::move(*batch));
      from = end + 1;
    }
    return batches;
  }

  std::string journal_;
  std::string snapshot_;
};

TEST_F(LedgerFixture, RecordsEncodeToTheKeptJournal) {
  EXPECT_EQ(EncodeJournal(FixtureBatches()), journal_);
}

TEST_F(LedgerFixture, KeptJournalDecodesToTheRecordsAndRewritesByteForByte) {
  std::vector<Batch> batches = DecodeJournal();
  EXPECT_EQ(batches, FixtureBatches());
  EXPECT_EQ(EncodeJournal(batches), journal_);
}

TEST_F(LedgerFixture, ReplayingTheKeptJournalGivesTheKeptSnapshot) {
  State replayed = Replay(DecodeJournal());
  EXPECT_EQ(EncodeState(WithoutLaterFields(replayed), MarkOf(journal_)), snapshot_);
  // 03:05 UTC is 11:05 local; the rejected coin and the pending voucher count as written.
  ASSERT_EQ(replayed.Days.size(), 1u);
  const DayTotals& day = replayed.Days.at("2025-01-02");
  EXPECT_EQ(CountPhones(day.Phones), 2);
  EXPECT_EQ(day, (DayTotals{.Coins = 1,
                            .CoinCentavos = 500,
                            .Sales = 2,
                            .CoinSaleCentavos = 500,
                            .VoucherCentavos = 2000,
                            .Seconds = 10800,
                            .Customers = 2,
                            .Phones = day.Phones}));
  EXPECT_EQ(replayed.ExecutedAt.at("cmd-2"), "2025-01-02T04:07:01.000Z");
  // The catalogue's paths all left their trace.
  EXPECT_EQ(replayed.OpenWindow, "w-3");
  EXPECT_EQ(replayed.Windows.at("w-1").Total, 500);
  EXPECT_EQ(replayed.Txs.at("t-2").Status, "authorization_failed");
  EXPECT_EQ(replayed.Sessions.at("s-1").Status, "expired");
  EXPECT_EQ(replayed.ActiveByMac.size(), 1u);
  EXPECT_EQ(replayed.ExecutedRes.at("cmd-2"), "null");
  EXPECT_EQ(replayed.Config, kConfigRaw);
  ASSERT_EQ(replayed.Outbox.size(), 10u);
  EXPECT_EQ(replayed.Outbox.back().T, "future_kind");
  EXPECT_EQ(replayed.LastOSeq, 13);
}

// The kept snapshot predates the daily totals: they come back from the detail it holds, the same
// as replaying its journal gives, and the rest of it is written again byte for byte.
TEST_F(LedgerFixture, KeptSnapshotDecodesToTheReplayedStateAndRewritesByteForByte) {
  JournalMark mark;
  auto decoded = DecodeState(snapshot_, &mark);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(mark, MarkOf(journal_));
  const State full = Replay(FixtureBatches());
  State replayed = WithoutLaterFields(full);
  replayed.Days = full.Days;
  replayed.LastCoinAt = full.LastCoinAt;
  replayed.Reindex();
  EXPECT_EQ(*decoded, replayed);
  EXPECT_EQ(EncodeState(WithoutLaterFields(*decoded), mark), snapshot_);
}

}  // namespace
}  // namespace kavro::ledger
