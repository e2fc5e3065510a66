// The backlog: events the cloud has not acknowledged, sealed into chunk files at compaction. None
// is lost or sent twice across restarts and failed compactions, and when the backlog outgrows its
// share of the flash the oldest detail goes first, counted.
#include <filesystem>
#include <set>

#include "engine/engine_fixture.h"

namespace kavro::engine {
namespace {

namespace fs = std::filesystem;

struct BacklogTest : EngineTest {
  void SetUp() override {
    seal_at_ = 1;  // every compaction with an event in the outbox seals
    EngineTest::SetUp();
  }
  // Grants `n` adjustments to alternating clients, ending each session so that session events
  // come with them; `reason` pads each "tx" event.
  void Grant(int n, const std::string& reason = "") {
    for (int i = 0; i < n; ++i, ++grants_) {
      const char* mac = grants_ % 2 ? kMac : kMac2;
      auto r = engine_->GrantCredit("adjustment", "local-adj:" + std::to_string(grants_), mac, 60,
                                    100, reason);
      ASSERT_TRUE(r);
      engine_->End(r->SessionID, "admin_kick");
    }
  }
  // Every event written so far, from the journal, by number.
  void Remember() {
    for (const ledger::Batch& b : Batches()) {
      for (const ledger::Record& r : b) {
        if (r.OSeq > 0) written_[r.OSeq] = r;
      }
    }
  }
  void Restart() {
    CloseEngine();
    OpenEngine();
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.File("backlog"), ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  std::set<std::string> Listed() {
    std::set<std::string> out;
    for (const ledger::Chunk& c : Ledger().Backlog) out.insert(c.File);
    return out;
  }
  // Everything Unsent gives, in batches of `batch`, acknowledging each.
  std::vector<ledger::Record> Drain(size_t batch = 7) {
    std::vector<ledger::Record> out;
    for (;;) {
      std::vector<ledger::Record> got = engine_->Unsent(batch);
      if (got.empty()) return out;
      std::vector<int64_t> seqs;
      for (const ledger::Record& r : got) seqs.push_back(r.OSeq);
      EXPECT_TRUE(engine_->Ack(seqs));
      out.insert(out.end(), got.begin(), got.end());
    }
  }

  int grants_ = 0;
  std::map<int64_t, ledger::Record> written_;
};

TEST_F(BacklogTest, SealedEventsComeBackWholeInOrderAfterARestartAndThenLeaveTheFlash) {
  for (int round = 0; round < 3; ++round) {
    Grant(5);
    Remember();
    ASSERT_TRUE(engine_->Compact(true));
  }
  Grant(2);  // still in the outbox
  Remember();
  ledger::State s = Ledger();
  ASSERT_EQ(s.Backlog.size(), 3u);
  EXPECT_EQ(Files(), Listed());
  EXPECT_EQ(s.Unacknowledged(), static_cast<int64_t>(written_.size()));
  EXPECT_EQ(s.Backlog.front().FirstAt, written_.begin()->second.At);

  Restart();
  const std::vector<ledger::Record> sent = Drain();
  ASSERT_EQ(sent.size(), written_.size());
  int64_t want = 1;
  for (const ledger::Record& r : sent) {
    EXPECT_EQ(r.OSeq, want++);
    EXPECT_EQ(r, written_.at(r.OSeq)) << r.OSeq;
  }
  EXPECT_TRUE(Ledger().Backlog.empty());
  EXPECT_FALSE(Files().empty());  // until a snapshot no longer lists them
  ASSERT_TRUE(engine_->Compact(true));
  EXPECT_TRUE(Files().empty());
  Restart();
  EXPECT_TRUE(engine_->Unsent(10).empty());
}

TEST_F(BacklogTest, AcknowledgementsBeforeAndAfterSealingAndRestartsAreExact) {
  Grant(6);
  Remember();
  // The cloud took every third event before the seal: the chunk holds the others only.
  std::vector<int64_t> early;
  std::vector<int64_t> late;
  for (const auto& [seq, r] : written_) (seq % 3 == 0 ? early : late).push_back(seq);
  ASSERT_TRUE(engine_->Ack(early));
  ASSERT_TRUE(engine_->Compact(true));
  ASSERT_EQ(Ledger().Backlog.size(), 1u);
  EXPECT_EQ(Ledger().Backlog[0].Count, static_cast<int64_t>(late.size()));

  // The same numbers again (a reply that came twice) fall between the chunk's events: they must
  // not count towards it, or it would be done with events still unsent.
  const size_t before = Batches().size();
  ASSERT_TRUE(engine_->Ack(early));
  EXPECT_EQ(Batches().size(), before);
  EXPECT_EQ(Ledger().Unacknowledged(), static_cast<int64_t>(late.size()));

  // Half of the rest now, the other half after a restart.
  const std::vector<int64_t> half(late.begin(), late.begin() + static_cast<long>(late.size() / 2));
  ASSERT_TRUE(engine_->Ack(half));
  Restart();
  std::vector<int64_t> sent;
  for (const ledger::Record& r : Drain()) sent.push_back(r.OSeq);
  EXPECT_EQ(sent, std::vector<int64_t>(late.begin() + static_cast<long>(half.size()), late.end()));
  EXPECT_TRUE(Ledger().Backlog.empty());
}

// A compaction that fails at any step (writing the chunk, syncing it, writing the snapshot) loses
// no event and sends none twice; what it left behind is cleared at the next start.
TEST_F(BacklogTest, ACompactionCutShortAtAnyStepLosesAndRepeatsNothing) {
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    Grant(4);
    Remember();
    files_.FailAtStep(k);
    (void)engine_->Compact(true);
    const bool fired = files_.fired();
    files_.Heal();
    Restart();
    EXPECT_EQ(Files(), Listed());
    const std::vector<ledger::Record> sent = Drain(5);
    std::vector<int64_t> seqs;
    for (const ledger::Record& r : sent) {
      EXPECT_EQ(r, written_.at(r.OSeq));
      seqs.push_back(r.OSeq);
    }
    std::vector<int64_t> want;
    for (const auto& [seq, r] : written_) want.push_back(seq);
    EXPECT_EQ(seqs, want);
    written_.clear();
    ASSERT_TRUE(engine_->Compact(true));
    if (!fired) break;
  }
}

TEST_F(BacklogTest, OverItsShareTheOldestDetailGoesFirstThenWholeChunksCounted) {
  // Events that do not deflate: each "tx" carries 4 KB of random text.
  auto noise = [] {
    std::string s;
    while (s.size() < 4000) s += UUID();
    return s;
  };
  backlog_max_ = 30 * 1024;
  Restart();
  // About 7.5 KB a chunk: six of them are over the share even without their detail.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3; ++i) Grant(1, noise());
    Remember();
    ASSERT_TRUE(engine_->Compact(true));
  }
  ledger::State s = Ledger();
  int64_t bytes = 0;
  for (const ledger::Chunk& c : s.Backlog) bytes += c.Bytes;
  EXPECT_LE(bytes, backlog_max_);
  const int64_t dropped = engine_->DroppedEvents();
  ASSERT_GT(dropped, 0);
  EXPECT_EQ(s.Unacknowledged() + dropped, static_cast<int64_t>(written_.size()));
  EXPECT_EQ(Files(), Listed());
  EXPECT_FALSE(Logged("ledger.outbox_dropped").empty());

  const std::vector<ledger::Record> sent = Drain();
  std::set<int64_t> kept;
  for (const ledger::Record& r : sent) kept.insert(r.OSeq);
  // Whatever went, a transaction event went only once every older detail event had gone.
  int64_t oldest_tx_gone = 0;
  int64_t newest_detail_gone = 0;
  for (const auto& [seq, r] : written_) {
    if (kept.contains(seq)) continue;
    if (ledger::IsDetailEvent(r.T)) {
      newest_detail_gone = seq;
    } else if (oldest_tx_gone == 0) {
      oldest_tx_gone = seq;
    }
  }
  EXPECT_GT(newest_detail_gone, 0);
  EXPECT_GT(oldest_tx_gone, 0);
  for (const auto& [seq, r] : written_) {
    if (oldest_tx_gone > 0 && seq < oldest_tx_gone && ledger::IsDetailEvent(r.T)) {
      EXPECT_FALSE(kept.contains(seq)) << seq;
    }
  }
  // The money stays in the totals, and the days count what went.
  int64_t day_dropped = 0;
  for (const auto& [day, t] : engine_->DailyTotals("2000-01-01", "2100-01-01")) {
    day_dropped += t.DroppedEvents;
    EXPECT_EQ(t.Sales, grants_);
  }
  EXPECT_EQ(day_dropped, dropped);
}

TEST_F(BacklogTest, AnUnreadableChunkIsReportedSkippedAndCountedAsLost) {
  Grant(3);
  ASSERT_TRUE(engine_->Compact(true));
  Grant(2);
  ASSERT_TRUE(engine_->Compact(true));
  Grant(1);  // stays in the outbox
  ledger::State s = Ledger();
  ASSERT_EQ(s.Backlog.size(), 2u);
  // The newer chunk is damaged: the older one and the outbox still go, in order.
  const int64_t lost = s.Backlog[1].Pending();
  testing::WriteFileOrDie(dir_.File("backlog/" + s.Backlog[1].File), "not a chunk");
  Restart();

  for (int round = 0; round < 2; ++round) {
    const std::vector<ledger::Record> got = engine_->Unsent(100);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().OSeq, s.Backlog[0].First);
    EXPECT_EQ(got.back().OSeq, s.LastOSeq);
    for (const ledger::Record& r : got) {
      EXPECT_FALSE(r.OSeq >= s.Backlog[1].First && r.OSeq <= s.Backlog[1].Last) << r.OSeq;
    }
  }
  EXPECT_EQ(Logged("ledger.backlog_unreadable").size(), 1u) << "reported once";
  ASSERT_TRUE(engine_->Compact(true));
  EXPECT_EQ(engine_->DroppedEvents(), lost);
  EXPECT_EQ(Logged("ledger.backlog_lost").size(), 1u);
  EXPECT_EQ(Files(), Listed());
  EXPECT_EQ(Ledger().Unacknowledged(), s.Unacknowledged() - lost);
}

}  // namespace
}  // namespace kavro::engine
