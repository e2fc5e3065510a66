#include "ledger/record.h"

#include <array>

namespace kavro::ledger {
namespace {

enum Field {
  kT,
  kAt,
  kEventID,
  kOSeq,
  kID,
  kChip,
  kSrcSeq,
  kPulses,
  kValue,
  kStatus,
  kWindow,
  kMac,
  kIP,
  kKind,
  kKey,
  kAmount,
  kSeconds,
  kPricingID,
  kPricingVer,
  kSession,
  kTx,
  kReason,
  kErr,
  kConsumedMs,
  kVersion,
  kRaw,
  kSimulated,
  kAcked,
  kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "t",      "at",     "eid", "oseq", "id",  "chip",   "srcSeq",  "pulses", "value", "status",
    "window", "mac",    "ip",  "kind", "key", "amount", "seconds", "pid",    "pver",  "sid",
    "tx",     "reason", "err", "cms",  "ver", "raw",    "sim",     "acked"};

}  // namespace

void WriteRecord(json::Writer& w, const Record& r) {
  w.BeginObject();
  w.Field("t", r.T);
  w.Field("at", r.At);
  w.OptField("eid", r.EventID);
  w.OptField("oseq", r.OSeq);
  w.OptField("id", r.ID);
  w.OptField("chip", r.Chip);
  w.OptField("srcSeq", r.SrcSeq);
  w.OptField("pulses", r.Pulses);
  w.OptField("value", r.Value);
  w.OptField("status", r.Status);
  w.OptField("window", r.Window);
  w.OptField("mac", r.Mac);
  w.OptField("ip", r.IP);
  w.OptField("kind", r.Kind);
  w.OptField("key", r.Key);
  w.OptField("amount", r.Amount);
  w.OptField("seconds", r.Seconds);
  w.OptField("pid", r.PricingID);
  w.OptField("pver", r.PricingVer);
  w.OptField("sid", r.Session);
  w.OptField("tx", r.Tx);
  w.OptField("reason", r.Reason);
  w.OptField("err", r.Err);
  w.OptField("cms", r.ConsumedMs);
  w.OptField("ver", r.Version);
  if (!r.Raw.empty()) w.Key("raw").Raw(r.Raw);
  w.OptField("sim", r.Simulated);
  if (!r.Acked.empty()) {
    w.Key("acked").BeginArray();
    for (int64_t seq : r.Acked) w.Int(seq);
    w.EndArray();
  }
  w.EndObject();
}

bool ReadRecord(json::Reader& r, Record& out) {
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextMember(key)) {
    bool ok = true;
    switch (json::MatchField(key, kKeys)) {
      case kT:
        ok = r.ReadString(out.T);
        break;
      case kAt:
        ok = r.ReadString(out.At);
        break;
      case kEventID:
        ok = r.ReadString(out.EventID);
        break;
      case kOSeq:
        ok = r.ReadInt64(out.OSeq);
        break;
      case kID:
        ok = r.ReadString(out.ID);
        break;
      case kChip:
        ok = r.ReadString(out.Chip);
        break;
      case kSrcSeq:
        ok = r.ReadUint32(out.SrcSeq);
        break;
      case kPulses:
        ok = r.ReadUint32(out.Pulses);
        break;
      case kValue:
        ok = r.ReadInt64(out.Value);
        break;
      case kStatus:
        ok = r.ReadString(out.Status);
        break;
      case kWindow:
        ok = r.ReadString(out.Window);
        break;
      case kMac:
        ok = r.ReadString(out.Mac);
        break;
      case kIP:
        ok = r.ReadString(out.IP);
        break;
      case kKind:
        ok = r.ReadString(out.Kind);
        break;
      case kKey:
        ok = r.ReadString(out.Key);
        break;
      case kAmount:
        ok = r.ReadInt64(out.Amount);
        break;
      case kSeconds:
        ok = r.ReadInt64(out.Seconds);
        break;
      case kPricingID:
        ok = r.ReadString(out.PricingID);
        break;
      case kPricingVer:
        ok = r.ReadInt64(out.PricingVer);
        break;
      case kSession:
        ok = r.ReadString(out.Session);
        break;
      case kTx:
        ok = r.ReadString(out.Tx);
        break;
      case kReason:
        ok = r.ReadString(out.Reason);
        break;
      case kErr:
        ok = r.ReadString(out.Err);
        break;
      case kConsumedMs:
        ok = r.ReadInt64(out.ConsumedMs);
        break;
      case kVersion:
        ok = r.ReadInt64(out.Version);
        break;
      case kRaw: {
        // A JSON null is kept as its four bytes: a command without a result stores "null".
        std::string_view raw;
        ok = r.ReadRaw(raw);
        if (ok) out.Raw.assign(raw);
        break;
      }
      case kSimulated:
        ok = r.ReadBool(out.Simulated);
        break;
      case kAcked:
        if (r.Peek() == json::Reader::Kind::kNull) {
          ok = r.Skip();
          out.Acked.clear();
          break;
        }
        ok = r.BeginArray();
        out.Acked.clear();
        while (ok && r.NextElement()) {
          int64_t seq = 0;
          ok = r.ReadInt64(seq);
          out.Acked.push_back(seq);
        }
        ok = ok && r.ok();
        break;
      default:
        ok = r.Skip();
    }
    if (!ok) return false;
  }
  return r.ok();
}

std::string EncodeBatch(const std::vector<Record>& batch) {
  json::Writer w;
  w.BeginArray();
  for (const Record& r : batch) WriteRecord(w, r);
  w.EndArray();
  return w.Take();
}

Result<std::vector<Record>> DecodeBatch(std::string_view line) {
  json::Reader r(line);
  std::vector<Record> batch;
  if (r.BeginArray()) {
    while (r.NextElement()) {
      Record rec;
      if (!ReadRecord(r, rec)) break;
      batch.push_back(std::move(rec));
    }
  }
  if (!r.ok()) return Fail("bad journal line: " + r.error());
  if (!r.AtEnd()) return Fail("bad journal line: trailing data");
  if (batch.empty()) return Fail("bad journal line: empty batch");
  return batch;
}

}  // namespace kavro::ledger
