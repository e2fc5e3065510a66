/*
 * Tests the sync event encoding and the batch upload. ToSyncEventTest builds one record per type
 * from a shared envelope and compares the exact JSON text, nulls and defaults included. The
 * PushTest cases run the client against SyncTest's fake cloud. They reroute the batch endpoint to
 * play out a lost reply, rejections and replies that take nothing, and they fail a journal write.
 * Each case then checks batch sizes, the order of sent ids and what is left in the outbox. The
 * last case seals a backlog over five rounds of grants and checks that every event arrives once,
 * in number order.
 */
#include "sync/events.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sync/sync_fixture.h"

namespace kavro::sync {
namespace {

using ledger::Record;

TEST(ToSyncEventTest, EnvelopesAndPayloadsByType) {
  const Record base{.At = "2025-01-01T00:00:00.005Z", .EventID = "e-1", .OSeq = 7};
  // Copies the base record and applies the edit, so each case differs from the shared envelope
  // only in its own fields.
  auto with = [&](auto edit) {
    Record r = base;
    edit(r);
    return r;
  };
  struct Case {
    Record record;
    std::string payload;  // empty: no event
  };
  const Case cases[] = {
      {with([](Record& r) {
         // Fields left unset, the window id and the simulated flag, show up in the expected text
         // as null and false.
         r.T = "coin", r.ID = "c-1", r.Chip = "chip", r.SrcSeq = 4, r.Pulses = 5, r.Value = 500;
         r.Status = "accepted";
       }),
       "\"type\":\"coin.recorded\",\"payload\":{\"coinEventId\":\"c-1\",\"chipId\":\"chip\","
       "\"sourceSeq\":4,\"pulses\":5,\"valueCentavos\":500,\"status\":\"accepted\","
       "\"windowId\":null,\"simulated\":false}"},
      {with([](Record& r) {
         r.T = "tx", r.ID = "t-1", r.Kind = "voucher", r.Key = "voucher:X", r.Amount = 20;
         // The status is set to credited, yet the created event must still say pending_credit.
         r.Seconds = 60, r.Mac = "aa", r.Session = "s-1", r.Status = "credited";
       }),
       "\"type\":\"transaction.created\",\"payload\":{\"transactionId\":\"t-1\","
       "\"relatedTransactionId\":null,\"kind\":\"voucher\",\"idempotencyKey\":\"voucher:X\","
       "\"amountCentavos\":20,\"seconds\":60,\"pricingProfileId\":null,\"pricingVersion\":null,"
       "\"clientMac\":\"aa\",\"sessionId\":\"s-1\",\"status\":\"pending_credit\",\"reason\":null}"},
      {with([](Record& r) { r.T = "tx_status", r.ID = "t-1", r.Status = "credited"; }),
       "\"type\":\"transaction.status_changed\",\"payload\":{\"transactionId\":\"t-1\","
       "\"status\":\"credited\",\"error\":null}"},
      {with([](Record& r) { r.T = "session_start", r.Session = "s-1", r.Mac = "aa"; }),
       "\"type\":\"session.started\",\"payload\":{\"sessionId\":\"s-1\",\"clientMac\":\"aa\"}"},
      {with([](Record& r) { r.T = "session_credit", r.Session = "s", r.Tx = "t", r.Seconds = 9; }),
       "\"type\":\"session.credited\",\"payload\":{\"sessionId\":\"s\",\"transactionId\":\"t\","
       "\"seconds\":9}"},
      {with([](Record& r) { r.T = "session_end", r.Session = "s", r.ConsumedMs = 1999; }),
       "\"type\":\"session.ended\",\"payload\":{\"sessionId\":\"s\",\"reason\":\"\","
       "\"consumedSeconds\":1}"},
      {with([](Record& r) { r.T = "config", r.Version = 3, r.Raw = "{\"pricing\":7}"; }),
       "\"type\":\"config.applied\",\"payload\":{\"configVersion\":3,\"pricingProfileId\":\"\","
       "\"pricingVersion\":0}"},
      {with([](Record& r) {
         // With a pricing object its id and version come through; in the case before, where
         // pricing is a bare number, the expected payload has an empty id and 0.
         r.T = "config", r.Version = 4, r.Raw = "{\"pricing\":{\"id\":\"p\",\"version\":2}}";
       }),
       "\"type\":\"config.applied\",\"payload\":{\"configVersion\":4,\"pricingProfileId\":\"p\","
       "\"pricingVersion\":2}"},
      {with([](Record& r) { r.T = "window_open"; }), ""},
      {with([](Record& r) { r.T = "ack"; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.T);
    std::optional<std::string> event = ToSyncEvent(c.record, "boot-9");
    if (c.payload.empty()) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    // Every event must begin with the same envelope members in this order, with the case's type
    // and payload appended.
    EXPECT_EQ(*event,
              "{\"schemaVersion\":1,\"eventId\":\"e-1\",\"deviceSeq\":7,\"bootId\":\"boot-9\","
              "\"occurredAt\":\"2025-01-01T00:00:00.005Z\"," +
                  c.payload + "}");
  }
}

using PushTest = SyncTest;

TEST_F(PushTest, BatchesOfTwoHundredInOutboxOrderUntilTheOutboxIsEmpty) {
  struct Case {
    int64_t outbox;
    std::vector<size_t> batches;
  };
  // 450 records go as 200, 200 and 50; exactly 200 go as one batch; an empty outbox sends no batch
  // at all.
  const Case cases[] = {{450, {200, 200, 50}}, {200, {200}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outbox);
    FillOutbox(c.outbox);
    const std::vector<Record> queued = Outbox();
    cloud_->Forget();
    ASSERT_TRUE(client_->RunOnce());
    EXPECT_EQ(BatchSizes(), c.batches);
    EXPECT_EQ(OutboxSize(), 0);
    std::vector<std::string> sent;
    for (const HttpRequest& r : cloud_->requests("/api/v1/device/events/batch")) {
      for (std::string& id : EventIds(r.body)) sent.push_back(id);
    }
    std::vector<std::string> expected;
    for (const Record& r : queued) expected.push_back(r.EventID);
    // The ids sent across all batches must match the outbox order exactly.
    EXPECT_EQ(sent, expected);
  }
}

TEST_F(PushTest, AFailedUploadKeepsEverythingAndTheRetrySendsTheSameIds) {
  FillOutbox(5);
  const std::vector<Record> queued = Outbox();
  // The cloud stores the batch but the reply is lost: it comes back as duplicates.
  cloud_->Route("/api/v1/device/events/batch", [](const HttpRequest&) { return Json("", 503); });
  // The 503 fails the cycle and leaves the outbox exactly as it was.
  EXPECT_FALSE(client_->RunOnce());
  EXPECT_EQ(Outbox(), queued);
  cloud_->Route("/api/v1/device/events/batch", [](const HttpRequest& req) {
    std::string ids;
    for (const std::string& id : EventIds(req.body)) {
      ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
    }
    // Every id comes back as a duplicate, which the client acknowledges like an acceptance.
    return Json("{\"accepted\":[],\"duplicates\":[" + ids + "]}");
  });
  ASSERT_TRUE(client_->RunOnce());
  std::vector<HttpRequest> batches = cloud_->requests("/api/v1/device/events/batch");
  ASSERT_EQ(batches.size(), 2u);
  // Both attempts carried the same ids in the same order.
  EXPECT_EQ(EventIds(batches[0].body), EventIds(batches[1].body));
  EXPECT_EQ(OutboxSize(), 0);
}

TEST_F(PushTest, ARejectionAcknowledgesTheRestAndStopsThisUpload) {
  FillOutbox(450);
  const std::vector<Record> queued = Outbox();
  cloud_->Route("/api/v1/device/events/batch", [&](const HttpRequest& req) {
    std::vector<std::string> ids = EventIds(req.body);
    // Each reply accepts the first id and an id the batch never held, and rejects the second id.
    return Json("{\"accepted\":[\"" + ids[0] + "\",\"not-in-batch\"],\"rejected\":[" +
                "{\"eventId\":\"" + ids[1] + "\",\"error\":\"bad_payload\"}]}");
  });
  ASSERT_TRUE(client_->RunOnce());
  // One batch per upload (there are two in a cycle), each acknowledging only its first event;
  // the event rejected by the first is the first of the second.
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{200, 200}));
  EXPECT_EQ(OutboxSize(), 448);
  // The first batch acknowledges queued[0] and rejects queued[1]; the second begins with
  // queued[1], acknowledges it and rejects queued[2], which is now at the front.
  EXPECT_EQ(Outbox().front().EventID, queued[2].EventID);
  ASSERT_EQ(Logged("sync.events_rejected").size(), 2u);
  EXPECT_NE(Logged("sync.events_rejected")[0].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_NE(Logged("sync.events_rejected")[0].find("\"first\":\"bad_payload\""), std::string::npos);
}

TEST_F(PushTest, AReplyThatTakesNothingResendsTheSameBatchUpToFiftyTimes) {
  FillOutbox(200);
  cloud_->Route("/api/v1/device/events/batch", [](const HttpRequest&) {
    return Json("{\"accepted\":[],\"duplicates\":[],\"rejected\":[]}");
  });
  ASSERT_TRUE(client_->RunOnce());
  // Per the note above there are two uploads in a cycle, each capped at 50 batches, so this gives
  // 100 identical batches of 200 with nothing acknowledged.
  EXPECT_EQ(BatchSizes(), std::vector<size_t>(100, 200));
  EXPECT_EQ(OutboxSize(), 200);
}

TEST_F(PushTest, AnAcknowledgementThatCannotBeJournaledFailsTheCycle) {
  FillOutbox(3);
  // The failed write stops the acknowledgement from being journaled, although the upload itself
  // succeeds.
  files_.FailNext(testing::FileStep::kWrite);
  EXPECT_FALSE(client_->RunOnce());
  EXPECT_EQ(OutboxSize(), 3);
  // The failed cycle also leaves the snapshot showing the cloud unreachable.
  EXPECT_FALSE(client_->Snapshot().CloudReachable);
}

// A router cut off from its cloud seals its events into backlog chunks at each compaction. When the
// cloud is back every event arrives once, with the id and number it was written with and none
// missing, while grants go on being written in the middle of the upload.
TEST_F(PushTest, ASealedBacklogArrivesWholeInOrderWhileSalesGoOn) {
  CloseEngine();
  // The engine is reopened so that seal_at_ applies, and the client is rebuilt over the new
  // engine.
  seal_at_ = 1;
  OpenEngine();
  MakeClient();
  std::map<std::string, int64_t> written;  // event id -> number
  auto remember = [&] {
    engine_->WithState([&](const ledger::State& s) {
      // Called before each compaction, so ids sealed into the backlog are already recorded.
      for (const Record& r : s.Outbox) written[r.EventID] = r.OSeq;
    });
  };
  int key = 0;
  for (int day = 0; day < 5; ++day) {
    for (int i = 0; i < 60; ++i, ++key) {
      ASSERT_TRUE(
          engine_->GrantCredit("voucher", "voucher:" + std::to_string(key), kMac, 60, 0, ""));
    }
    remember();
    ASSERT_TRUE(engine_->Compact(true));
  }
  engine_->WithState([&](const ledger::State& s) { ASSERT_EQ(s.Backlog.size(), 5u); });

  int during = 0;
  cloud_->Route("/api/v1/device/events/batch", [&](const HttpRequest& req) {
    // The first three uploads each grant once more mid-upload, so new events are added while the
    // backlog is still being sent.
    if (during < 3) {
      EXPECT_TRUE(engine_->GrantCredit("voucher", "voucher:during-" + std::to_string(during++),
                                       kMac, 60, 0, ""));
      remember();
    }
    return AcceptAll(req);
  });
  ASSERT_TRUE(client_->RunOnce());

  std::vector<int64_t> seqs;
  std::set<std::string> ids;
  for (const HttpRequest& r : cloud_->requests("/api/v1/device/events/batch")) {
    for (const std::string& id : EventIds(r.body)) {
      ASSERT_TRUE(written.contains(id)) << id;
      EXPECT_TRUE(ids.insert(id).second) << "sent twice: " << id;
      seqs.push_back(written.at(id));
    }
  }
  ASSERT_EQ(seqs.size(), written.size());
  // Together with the count above, the numbers must run 1, 2, 3 and on with no gap, repeat or
  // reordering.
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1));
  engine_->WithState([&](const ledger::State& s) {
    EXPECT_EQ(s.Unacknowledged(), 0);
    // After the cycle nothing is unacknowledged and no backlog chunk is left.
    EXPECT_TRUE(s.Backlog.empty());
  });
}

}  // namespace
}  // namespace kavro::sync
