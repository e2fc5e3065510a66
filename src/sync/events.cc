/*
 * Turns ledger outbox records into the cloud's JSON sync events and uploads them in batches.
 * ToSyncEvent finds the record's type in kEventKinds, writes the shared envelope and lets that
 * entry's function fill "payload". Client::PushEvents takes unsent records from the engine, joins
 * their events into one batch body and posts it. It then acknowledges to the engine the OSeq of
 * each id the reply lists as accepted or duplicate. It stops when the outbox is drained, a batch
 * comes back short, the cloud rejects an event, or kMaxBatches batches have gone.
 */
#include "sync/events.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "core/config.h"
#include "core/json_writer.h"
#include "sync/client.h"

namespace kavro::sync {
namespace {

// The event type of each uploaded record type, and its payload.
struct EventKind {
  std::string_view record;
  std::string_view event;
  // A plain function pointer, so the captureless lambdas below convert to it and the table can be
  // constexpr.
  void (*payload)(json::Writer&, const ledger::Record&);
};

constexpr EventKind kEventKinds[] = {
    {ledger::kCoin, "coin.recorded",
     [](json::Writer& w, const ledger::Record& r) {
       w.Field("coinEventId", r.ID).Field("chipId", r.Chip).Field("sourceSeq", r.SrcSeq);
       w.Field("pulses", r.Pulses).Field("valueCentavos", r.Value).Field("status", r.Status);
       // An empty window id is written as null, not as an empty string.
       w.NullableField("windowId", json::NonEmpty(r.Window));
       w.Field("simulated", r.Simulated);
     }},
    {ledger::kTx, "transaction.created",
     [](json::Writer& w, const ledger::Record& r) {
       w.Field("transactionId", r.ID).Key("relatedTransactionId").Null();
       w.Field("kind", r.Kind).Field("idempotencyKey", r.Key).Field("amountCentavos", r.Amount);
       w.Field("seconds", r.Seconds);
       w.NullableField("pricingProfileId", json::NonEmpty(r.PricingID));
       w.Key("pricingVersion");
       // A pricing version of zero or less is sent as null.
       if (r.PricingVer > 0) {
         w.Int(r.PricingVer);
       } else {
         w.Null();
       }
       w.Field("clientMac", r.Mac).Field("sessionId", r.Session);
       // The cloud learns of later states through "transaction.status_changed" events.
       w.Field("status", "pending_credit");
       w.NullableField("reason", json::NonEmpty(r.Reason));
     }},
    {ledger::kTxStatus, "transaction.status_changed",
     [](json::Writer& w, const ledger::Record& r) {
       w.Field("transactionId", r.ID).Field("status", r.Status);
       w.NullableField("error", json::NonEmpty(r.Err));
     }},
    {ledger::kSessionStart, "session.started",
     [](json::Writer& w, const ledger::Record& r) {
       w.Field("sessionId", r.Session).Field("clientMac", r.Mac);
     }},
    {ledger::kSessionCredit, "session.credited",
     [](json::Writer& w, const ledger::Record& r) {
       w.Field("sessionId", r.Session).Field("transactionId", r.Tx).Field("seconds", r.Seconds);
     }},
    {ledger::kSessionEnd, "session.ended",
     [](json::Writer& w, const ledger::Record& r) {
       w.Field("sessionId", r.Session).Field("reason", r.Reason);
       // Integer division truncates: 1999 ms reports 1 second.
       w.Field("consumedSeconds", r.ConsumedMs / 1000);
     }},
    {ledger::kConfig, "config.applied",
     [](json::Writer& w, const ledger::Record& r) {
       // A stored document that no longer decodes still reports its version.
       Result<DeviceConfig> cfg = DecodeConfig(r.Raw);
       const DeviceConfig none;
       // When decoding fails, the default config supplies an empty profile id and version 0.
       const DeviceConfig& c = cfg ? *cfg : none;
       w.Field("configVersion", r.Version).Field("pricingProfileId", c.Pricing.ID);
       w.Field("pricingVersion", c.Pricing.Version);
     }},
};

}  // namespace

std::optional<std::string> ToSyncEvent(const ledger::Record& r, std::string_view boot_id) {
  for (const EventKind& kind : kEventKinds) {
    // A record type with no entry here, such as window_open, falls through to nullopt and is never
    // uploaded.
    if (kind.record != r.T) continue;
    json::Writer w;
    w.BeginObject().Field("schemaVersion", 1).Field("eventId", r.EventID);
    // deviceSeq carries OSeq, the same number PushEvents later acknowledges.
    w.Field("deviceSeq", r.OSeq).Field("bootId", boot_id).Field("occurredAt", r.At);
    w.Field("type", kind.event).Key("payload").BeginObject();
    kind.payload(w, r);
    w.EndObject().EndObject();
    return w.Take();
  }
  return std::nullopt;
}

Status Client::PushEvents(std::stop_token stop) {
  for (int batch = 0; batch < kMaxBatches; ++batch) {
    std::vector<ledger::Record> records = engine_.Unsent(kBatchSize);
    // An empty outbox ends the upload with success; this is also how the loop ends after a full
    // last batch was acknowledged.
    if (records.empty()) return Ok();

    const std::string& boot_id = engine_.BootID();
    // Maps each event id placed in the body to its OSeq so the reply's ids can be turned back into
    // sequence numbers.
    std::map<std::string, int64_t, std::less<>> seq_of;
    std::string body = "{\"events\":[";
    for (const ledger::Record& r : records) {
      std::optional<std::string> event = ToSyncEvent(r, boot_id);
      if (!event) continue;
      // The comma depends on seq_of, not on the loop index, because skipped records add nothing to
      // the body.
      if (!seq_of.empty()) body += ',';
      body += *event;
      seq_of.emplace(r.EventID, r.OSeq);
    }
    body += "]}";

    std::vector<std::string> taken;  // "accepted", then "duplicates"
    std::string first_rejection;
    bool rejected = false;
    const ReplyReader read = [&](json::Reader& r) {
      static constexpr std::string_view kKeys[] = {"accepted", "duplicates", "rejected"};
      return json::ReadMembers(
          r, std::size(kKeys), [](size_t i) { return kKeys[i]; },
          [&](size_t i) {
            // Indices 0 and 1 are "accepted" and "duplicates"; both mean the cloud holds the
            // event, so their ids are pooled.
            if (i < 2) {
              std::vector<std::string> ids;
              if (!json::ListCodec<json::TextCodec>::Read(r, ids)) return false;
              taken.insert(taken.end(), ids.begin(), ids.end());
              return true;
            }
            // A null "rejected" reads as no rejections.
            if (r.Peek() == json::Reader::Kind::kNull) return r.Skip();
            if (!r.BeginArray()) return false;
            while (r.NextElement()) {
              std::string error;
              const json::BoundField fields[] = {{"error", &error}};
              if (!json::ReadBound(r, fields)) return false;
              // Only the first rejection's error is kept for the log; rejected stays set for the
              // rest of the reply.
              if (!rejected) first_rejection = error;
              rejected = true;
            }
            return r.ok();
          });
    };
    // A failed call returns before any Ack, so the whole batch stays in the outbox and is resent
    // later with the same event ids.
    TRY(Call("POST", "/api/v1/device/events/batch", &body, &read, stop));

    std::vector<int64_t> acked;
    for (const std::string& id : taken) {
      // Ids the reply names that were not in this batch are ignored.
      if (auto it = seq_of.find(id); it != seq_of.end()) acked.push_back(it->second);
    }
    // If the acknowledgement cannot be stored, the upload fails and the records stay unsent.
    TRY(engine_.Ack(acked));
    if (rejected) {
      log_.Error("sync.events_rejected", {{"first", first_rejection}});
      // A rejection ends this upload with success after acknowledging the rest; the rejected
      // record stays unsent and leads the next batch.
      return Ok();
    }
    // A short batch means no more unsent records; 450 go as 200, 200 and 50, and only the full
    // ones loop again.
    if (records.size() < kBatchSize) return Ok();
  }
  // Reached after kMaxBatches batches even when records remain, as when replies take nothing and
  // the same batch goes out each time.
  return Ok();
}

}  // namespace kavro::sync
